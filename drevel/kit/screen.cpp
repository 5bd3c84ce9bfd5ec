// The screen on Linux: GTK 3 on X11 for the panel, WebKitGTK for its page, and a connection of
// our own to the X server for the global presses (XInput2), the drag pasteboard (XFixes owner
// notices on XdndSelection) and the pointer.
//
// The panel window never takes input itself: an input-only window over the panel's whole view
// (the catcher), registered with the panel's widget, is what a drag finds. That leaves the panel
// window free to take the shape of what its page draws, which it must without a compositor:
// there a window's transparent pixels show black.
#include "kit/screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "kit/desktop.hpp"
#include "kit/kit.hpp"
#include "kit/window.hpp"

namespace kit {
namespace {

struct Ticker {
  GSource base;
  gint64 period;
  gint64 next;
  std::function<void()>* work;
};

gboolean tick(GSource* source, GSourceFunc, gpointer) {
  auto* t = reinterpret_cast<Ticker*>(source);
  // Fire times are kept on a fixed grid so that late fires do not add up to drift.
  const gint64 now = g_source_get_time(source);
  t->next += t->period;
  if (t->next <= now) t->next = now + t->period;
  g_source_set_ready_time(source, t->next);
  (*t->work)();
  return G_SOURCE_CONTINUE;
}

void dropTicker(GSource* source) { delete reinterpret_cast<Ticker*>(source)->work; }

GSourceFuncs tickerFuncs = {nullptr, nullptr, tick, dropTicker, nullptr, nullptr};

// The union of the page's drawn boxes, each [l, t, r, b, corner radius] in window pixels,
// clipped to the window; in a rounded corner a pixel counts when its centre lies inside.
cairo_region_t* drawnRegion(const nlohmann::json& boxes, int width, int height) {
  cairo_region_t* region = cairo_region_create();
  if (!boxes.is_array()) return region;
  // Rows of pixels from y0 to y1 that all run from x0 to x1.
  auto add = [&](int x0, int y0, int x1, int y1) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, width), y1 = std::min(y1, height);
    if (x1 <= x0 || y1 <= y0) return;
    cairo_rectangle_int_t r{x0, y0, x1 - x0, y1 - y0};
    cairo_region_union_rectangle(region, &r);
  };
  for (const auto& b : boxes) {
    if (!b.is_array() || b.size() != 5) continue;
    double v[5];
    bool ok = true;
    for (int i = 0; i < 5 && ok; ++i) ok = b[i].is_number() && std::isfinite(v[i] = b[i].get<double>());
    if (!ok) continue;
    const double l = std::max(v[0], -1.0), t = std::max(v[1], -1.0);
    const double r = std::min(v[2], width + 1.0), bottom = std::min(v[3], height + 1.0);
    if (r <= l || bottom <= t) continue;
    const double rad = std::clamp(v[4], 0.0, std::min(r - l, bottom - t) / 2);
    const int end = static_cast<int>(std::ceil(bottom));
    int runY = 0, runX0 = 0, runX1 = 0;
    bool run = false;
    for (int y = static_cast<int>(std::floor(t)); y < end; ++y) {
      const double c = y + 0.5;
      const double dy = c < t + rad ? t + rad - c : c > bottom - rad ? c - (bottom - rad) : 0;
      int x0 = 0, x1 = 0;
      if (dy <= rad && c >= t && c <= bottom) {
        const double in = rad - std::sqrt(rad * rad - dy * dy);
        x0 = static_cast<int>(std::ceil(l + in - 0.5)), x1 = static_cast<int>(std::floor(r - in + 0.5));
      }
      if (run && x0 == runX0 && x1 == runX1) continue;
      if (run) add(runX0, runY, runX1, y);
      run = true, runY = y, runX0 = x0, runX1 = x1;
    }
    if (run) add(runX0, runY, runX1, end);
  }
  return region;
}

std::optional<nlohmann::json> jsonOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return std::nullopt;
  gchar* text = jsc_value_to_json(value, 0);
  if (!text) return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

class X11Screen final : public Screen {
 public:
  X11Screen(::Display* x, int xiOpcode, int fixesBase) : x(x), xiOpcode(xiOpcode), fixesBase(fixesBase) {
    root = DefaultRootWindow(x);
    helper = XCreateSimpleWindow(x, root, -10, -10, 1, 1, 0, 0, 0);
    xdnd = XInternAtom(x, "XdndSelection", False);
    uriList = XInternAtom(x, "text/uri-list", False);
    targetsAtom = XInternAtom(x, "TARGETS", False);
    slot = XInternAtom(x, "TW_DRAG", False);
    XFixesSelectSelectionInput(x, root, xdnd, XFixesSetSelectionOwnerNotifyMask);
    XFlush(x);
    watch = g_unix_fd_add(ConnectionNumber(x), G_IO_IN, onInput, this);
  }

  ~X11Screen() override {
    if (watch) g_source_remove(watch);
    cairo_region_destroy(shown);
    if (grown) cairo_region_destroy(grown);
    XCloseDisplay(x);
  }

  std::vector<Display> displays() override { return displaysNow(); }

  Point mouse() override {
    auto [px, py, mask] = pointer();
    (void)mask;
    return pointFromX(px, py);
  }

  unsigned buttons() override {
    unsigned mask = std::get<2>(pointer());
    return (mask & Button1Mask ? 1u : 0u) | (mask & Button3Mask ? 2u : 0u) | (mask & Button2Mask ? 4u : 0u);
  }

  double uptime() override { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

  void watchPresses(std::function<void()> pressed) override {
    onPress = std::move(pressed);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(x, root, &mask, 1);
    XFlush(x);
  }

  long dragChanges() override {
    drain();
    return atPress ? *atPress : changes;
  }

  DragItems dragItems() override {
    DragItems items;
    if (XGetSelectionOwner(x, xdnd) == None) return items;
    auto list = convert(uriList);
    if (list) {
      items.anyType = true;
      size_t begin = 0;
      while (begin < list->size()) {
        size_t end = list->find('\n', begin);
        if (end == std::string::npos) end = list->size();
        std::string line = list->substr(begin, end - begin);
        begin = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr)) {
          items.files.emplace_back(path);
          g_free(path);
        }
      }
    } else if (auto targets = convert(targetsAtom)) {
      items.anyType = !targets->empty();
    }
    return items;
  }

  void after(double seconds, std::function<void()> work) override { kit::after(seconds, std::move(work)); }
  void post(std::function<void()> work) override { kit::onMain(std::move(work)); }

  unsigned repeat(double seconds, std::function<void()> work) override {
    GSource* s = g_source_new(&tickerFuncs, sizeof(Ticker));
    auto* t = reinterpret_cast<Ticker*>(s);
    t->period = static_cast<gint64>(seconds * 1e6);
    t->next = g_get_monotonic_time() + t->period;
    t->work = new std::function<void()>(std::move(work));
    g_source_set_priority(s, G_PRIORITY_HIGH);
    g_source_set_ready_time(s, t->next);
    unsigned id = g_source_attach(s, nullptr);
    g_source_unref(s);
    return id;
  }

  void stopRepeating(unsigned id) override {
    if (GSource* s = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(s);
  }

  void makePanel(double width, double height, PanelEvents e) override {
    events = std::move(e);
    size = {static_cast<int>(width), static_cast<int>(height)};
    // A pop-up window: above the others, on every workspace, outside the task bar, never focused.
    panel = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_title(GTK_WINDOW(panel), "Tarnwick Drevel");
    gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DND);
    gtk_window_set_accept_focus(GTK_WINDOW(panel), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(panel), FALSE);
    gtk_widget_set_size_request(panel, size.first, size.second);
    gtk_window_set_default_size(GTK_WINDOW(panel), size.first, size.second);
    gtk_window_set_resizable(GTK_WINDOW(panel), FALSE);
    gtk_widget_set_app_paintable(panel, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(panel)))
      gtk_widget_set_visual(panel, rgba);

    preparePages();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::drevel", G_CALLBACK(onMessage), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "drevel");
    web = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(web);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(web, &clear);
    g_signal_connect(web, "web-process-terminated", G_CALLBACK(onEnded), this);
    gtk_container_add(GTK_CONTAINER(panel), GTK_WIDGET(web));

    // The panel is the only drop destination; the page inside it takes no part in drags.
    gtk_drag_dest_unset(GTK_WIDGET(web));
    static GtkTargetEntry files[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(panel, GtkDestDefaults(0), files, 1, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE |
                                                                         GDK_ACTION_LINK | GDK_ACTION_PRIVATE));
    g_signal_connect(panel, "drag-motion", G_CALLBACK(onDragMotion), this);
    g_signal_connect(panel, "drag-leave", G_CALLBACK(onDragLeave), this);
    g_signal_connect(panel, "drag-drop", G_CALLBACK(onDragDrop), this);

    gtk_widget_realize(panel);
    gtk_widget_realize(GTK_WIDGET(web));
    makeCatcher();
    g_signal_connect(gtk_widget_get_screen(panel), "composited-changed", G_CALLBACK(onComposited), this);
    g_signal_connect(gtk_widget_get_frame_clock(panel), "after-paint", G_CALLBACK(onPainted), this);
    applyShape();
  }

  void loadPage(const std::string& file) override {
    if (gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr)) {
      webkit_web_view_load_uri(web, uri);
      g_free(uri);
    }
  }

  void evaluate(const std::string& script) override {
    webkit_web_view_evaluate_javascript(web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void evaluate(const std::string& script, std::function<void(std::optional<nlohmann::json>)> done) override {
    auto* cb = new std::function<void(std::optional<nlohmann::json>)>(std::move(done));
    webkit_web_view_evaluate_javascript(web, script.c_str(), -1, nullptr, nullptr, nullptr, onEvaluated, cb);
  }

  Rect panelFrame() override { return frame; }

  void setPanelFrame(Rect f) override {
    frame = f;
    auto [px, py] = topLeftInX(f);
    gtk_window_move(GTK_WINDOW(panel), px, py);
    gdk_window_move(catcher, px, py);
  }

  void orderFront() override {
    auto [px, py] = topLeftInX(frame);
    gtk_window_move(GTK_WINDOW(panel), px, py);
    gdk_window_move(catcher, px, py);
    gtk_widget_show_all(panel);
    applyShape();
    if (GdkWindow* w = gtk_widget_get_window(panel)) gdk_window_raise(w);
    front = true;
    catchDrags();
  }

  void orderOut() override {
    front = false;
    catchDrags();
    gtk_widget_hide(panel);
  }

  void ignoreMouse(bool ignore) override {
    ignoring = ignore;
    catchDrags();
  }

  bool ignoresMouse() override { return ignoring; }

  long panelNumber() override {
    GdkWindow* w = panel ? gtk_widget_get_window(panel) : nullptr;
    return w ? static_cast<long>(gdk_x11_window_get_xid(w)) : 0;
  }

 private:
  GdkMonitor* mainMonitor() {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    return m ? m : gdk_display_get_monitor(d, 0);
  }

  double scale() {
    GdkMonitor* m = mainMonitor();
    return m ? gdk_monitor_get_scale_factor(m) : 1;
  }

  std::tuple<double, double, unsigned> pointer() {
    Window r, c;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask = 0;
    XQueryPointer(x, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
    drain();
    const double s = scale();
    return {rx / s, ry / s, mask};
  }

  // An input-only window the size of the panel, mapped above everything while the panel takes
  // the mouse; the drags it takes are the panel's.
  void makeCatcher() {
    GdkWindowAttr a = {};
    a.wclass = GDK_INPUT_ONLY;
    a.window_type = GDK_WINDOW_TEMP;
    a.width = size.first;
    a.height = size.second;
    a.override_redirect = TRUE;
    a.title = const_cast<gchar*>("Tarnwick Drevel drop target");
    catcher = gdk_window_new(gdk_screen_get_root_window(gtk_widget_get_screen(panel)), &a,
                             GDK_WA_TITLE | GDK_WA_NOREDIR);
    gtk_widget_register_window(panel, catcher);
    gdk_window_register_dnd(catcher);
  }

  void catchDrags() {
    const bool catching = front && !ignoring;
    if (catching == static_cast<bool>(gdk_window_is_visible(catcher))) return;
    if (catching) gdk_window_show(catcher);  // raised too
    else gdk_window_hide(catcher);
  }

  bool composited() { return gdk_screen_is_composited(gtk_widget_get_screen(panel)); }

  // The panel window takes no input; with a compositor it is whole, without one it is `shown`.
  void applyShape() {
    GdkWindow* w = panel ? gtk_widget_get_window(panel) : nullptr;
    if (!w) return;
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(w, none, 0, 0);
    cairo_region_destroy(none);
    // The bounding shape is set on the X window itself: through GDK it would also clip GDK's
    // own drawing, whose child windows keep the clip of an older shape.
    ::Display* xd = GDK_WINDOW_XDISPLAY(w);
    const Window xid = gdk_x11_window_get_xid(w);
    if (composited()) {
      XShapeCombineMask(xd, xid, ShapeBounding, 0, 0, None, ShapeSet);
      return;
    }
    const int scale = gdk_window_get_scale_factor(w);
    std::vector<XRectangle> rects(cairo_region_num_rectangles(shown));
    for (size_t i = 0; i < rects.size(); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(shown, static_cast<int>(i), &r);
      rects[i] = {static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                  static_cast<unsigned short>(r.width * scale), static_cast<unsigned short>(r.height * scale)};
    }
    XShapeCombineRectangles(xd, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            YXBanded);
  }

  // What the page now draws. What it no longer draws leaves the shape at once; what is new
  // joins it after the panel's next paint, so that it never shows before it has been drawn.
  void reshape(const nlohmann::json& boxes) {
    cairo_region_t* next = drawnRegion(boxes, size.first, size.second);
    cairo_region_intersect(shown, next);
    if (cairo_region_equal(shown, next)) {
      cairo_region_destroy(next);
    } else {
      if (grown) cairo_region_destroy(grown);
      grown = next;
      if (GdkFrameClock* clock = gtk_widget_get_frame_clock(panel))
        gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    }
    applyShape();
  }

  static void onPainted(GdkFrameClock*, gpointer self) {
    auto* me = static_cast<X11Screen*>(self);
    if (!me->grown) return;
    cairo_region_destroy(me->shown);
    me->shown = std::exchange(me->grown, nullptr);
    me->applyShape();
    // What the window drew before its new part was on screen did not reach the screen there.
    gtk_widget_queue_draw(me->panel);
  }

  // The page draws for a shaped window (nothing see-through, no fades) and reports what it
  // draws when there is no compositor.
  void tellPage() {
    evaluate(std::string("document.documentElement.classList.toggle('shaped', ") +
             (composited() ? "false" : "true") + ")");
  }

  static void onComposited(GdkScreen*, gpointer self) {
    auto* me = static_cast<X11Screen*>(self);
    me->tellPage();
    me->applyShape();
  }

  // Asks the drag source for the selection in `target`; waits a bounded time for the answer.
  std::optional<std::string> convert(Atom target) {
    XDeleteProperty(x, helper, slot);
    XConvertSelection(x, xdnd, target, slot, helper, CurrentTime);
    XFlush(x);
    const gint64 until = g_get_monotonic_time() + 400000;
    XEvent ev;
    for (;;) {
      if (XCheckTypedWindowEvent(x, helper, SelectionNotify, &ev)) break;
      gint64 left = until - g_get_monotonic_time();
      if (left <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(x), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left / 1000) + 1);
      XPending(x);
    }
    if (ev.xselection.property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, helper, slot, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
      return std::nullopt;
    std::string bytes;
    if (data && type != None) {
      size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      bytes.assign(reinterpret_cast<char*>(data), count * unit);
    }
    if (data) XFree(data);
    return bytes;
  }

  void drain() {
    while (XPending(x)) {
      XEvent ev;
      XNextEvent(x, &ev);
      if (ev.type == fixesBase + XFixesSelectionNotify) {
        ++changes;
      } else if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode && XGetEventData(x, &ev.xcookie)) {
        bool left = ev.xcookie.evtype == XI_RawButtonPress &&
                    static_cast<XIRawEvent*>(ev.xcookie.data)->detail == 1;
        XFreeEventData(x, &ev.xcookie);
        // The press is handled later on the main loop, by when the drag it begins may already
        // have taken the pasteboard: the press reads the count as it was when it came.
        if (left && onPress)
          kit::onMain([this, count = changes] {
            atPress = count;
            onPress();
            atPress.reset();
          });
      }
    }
  }

  static gboolean onInput(gint, GIOCondition, gpointer self) {
    static_cast<X11Screen*>(self)->drain();
    return G_SOURCE_CONTINUE;
  }

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* me = static_cast<X11Screen*>(self);
    auto body = jsonOf(webkit_javascript_result_get_js_value(result));
    if (!body) return;
    auto type = body->find("type");
    if (type != body->end() && type->is_string()) {
      if (*type == "ready") me->tellPage();
      if (*type == "shape") me->reshape(body->value("rects", nlohmann::json::array()));
    }
    if (me->events.message) me->events.message(*body);
  }

  static void onEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* me = static_cast<X11Screen*>(self);
    if (me->events.pageEnded) me->events.pageEnded();
  }

  static void onEvaluated(GObject* web, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(std::optional<nlohmann::json>)>> done(
        static_cast<std::function<void(std::optional<nlohmann::json>)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web), result, &error);
    std::optional<nlohmann::json> out;
    if (value) {
      out = jsonOf(value);
      g_object_unref(value);
    }
    if (error) g_error_free(error);
    (*done)(out);
  }

  static gboolean onDragMotion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
    auto* me = static_cast<X11Screen*>(self);
    DragOp op = me->events.dragOver ? me->events.dragOver() : DragOp::none;
    GdkDragAction action = op == DragOp::none   ? GdkDragAction(0)
                           : op == DragOp::copy ? GDK_ACTION_COPY
                                                : gdk_drag_context_get_suggested_action(ctx);
    if (op == DragOp::copy && !(gdk_drag_context_get_actions(ctx) & GDK_ACTION_COPY))
      action = gdk_drag_context_get_suggested_action(ctx);
    gdk_drag_status(ctx, action, time);
    return TRUE;
  }

  static void onDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    // GTK sends a leave right before every drop too: the drop, handled in the same turn, wins.
    auto* me = static_cast<X11Screen*>(self);
    kit::onMain([me] {
      if (me->events.dragExited) me->events.dragExited();
    });
  }

  static gboolean onDragDrop(GtkWidget*, GdkDragContext* ctx, gint wx, gint wy, guint time, gpointer self) {
    auto* me = static_cast<X11Screen*>(self);
    const Point at{me->frame.minX() + wx, me->frame.maxY() - wy};
    bool taken = me->events.dragDropped && me->events.dragDropped(at);
    gtk_drag_finish(ctx, taken, FALSE, time);
    return TRUE;
  }

  ::Display* x;
  int xiOpcode, fixesBase;
  Window root = 0, helper = 0;
  Atom xdnd = 0, uriList = 0, targetsAtom = 0, slot = 0;
  guint watch = 0;
  long changes = 0;
  std::optional<long> atPress;  // while a press is handled: the count when it came
  std::function<void()> onPress;
  PanelEvents events;
  GtkWidget* panel = nullptr;
  WebKitWebView* web = nullptr;
  GdkWindow* catcher = nullptr;
  std::pair<int, int> size{0, 0};
  Rect frame;
  bool ignoring = true;
  bool front = false;
  cairo_region_t* shown = cairo_region_create();  // the part of the panel window on screen
  cairo_region_t* grown = nullptr;                // and what joins it after the next paint
};

}  // namespace

std::unique_ptr<Screen> openScreen() {
  // The global presses and the drag pasteboard need X11 (XWayland does too).
  if (!startWindows()) return nullptr;
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
  ::Display* x = XOpenDisplay(gdk_display_get_name(gdk_display_get_default()));
  if (!x) return nullptr;
  int opcode, event, error, major = 2, minor = 0;
  int fixesBase, fixesError;
  if (!XQueryExtension(x, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(x, &major, &minor) != Success ||
      !XFixesQueryExtension(x, &fixesBase, &fixesError)) {
    XCloseDisplay(x);
    return nullptr;
  }
  return std::make_unique<X11Screen>(x, opcode, fixesBase);
}

}  // namespace kit
