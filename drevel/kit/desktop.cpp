// The desktop the windows live on: GTK on X11, its screens and pointer turned from X
// coordinates into screen points, its motion setting and its default applications.
#include "kit/desktop.hpp"

#include <gtk/gtk.h>

#include <cmath>

#include "kit/kit.hpp"

namespace kit {
namespace {

GdkMonitor* mainMonitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  return m ? m : gdk_display_get_monitor(d, 0);
}

// Screen points begin at the main screen's bottom-left corner, given here in X coordinates.
std::pair<double, double> origin() {
  GdkMonitor* m = mainMonitor();
  if (!m) return {0, 0};
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  return {double(g.x), double(g.y + g.height)};
}

Rect fromX(const GdkRectangle& r) {
  auto [ox, oy] = origin();
  return {r.x - ox, oy - (r.y + r.height), double(r.width), double(r.height)};
}

}  // namespace

bool startWindows() {
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

std::vector<Display> displaysNow() {
  std::vector<Display> all;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return all;
  GdkMonitor* primary = mainMonitor();
  auto add = [&](GdkMonitor* m) {
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    all.push_back({fromX(g), fromX(w)});
  };
  if (primary) add(primary);
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(d, i); m != primary) add(m);
  return all;
}

Point pointerNow() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return {};
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return pointFromX(x, y);
}

Point pointFromX(double x, double y) {
  auto [ox, oy] = origin();
  return {x - ox, oy - y};
}

std::pair<int, int> topLeftInX(Rect r) {
  auto [ox, oy] = origin();
  return {static_cast<int>(std::lround(r.x + ox)), static_cast<int>(std::lround(oy - r.maxY()))};
}

bool reduceMotion() {
  gboolean animations = TRUE;
  if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-enable-animations", &animations, nullptr);
  return !animations;
}

bool openWithDefault(const std::string& path) {
  // xdg-open asks the desktop which application opens the file; GIO's own choice otherwise.
  if (gchar* opener = g_find_program_in_path("xdg-open")) {
    const bool started = startDetached(opener, {path});
    g_free(opener);
    return started;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const bool started = uri && g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  return started;
}

}  // namespace kit
