/*
 * Turns a plain GTK window into a card with a page area, a drag strip, a close button and an
 * optional message. dressCard comes first: it settles whether the window can be translucent, hooks
 * up the painting and returns the overlay that the other two functions add to. The window's draw
 * handler paints the background before GTK draws the children above it. The choice between glass
 * and solid is made once and travels to the handler as its user data.
 */
#include "kit/card.hpp"

#include <algorithm>

namespace kit {
namespace {

// The card the page sits on: translucent with rounded corners where a compositor blends the
// window over the desktop, opaque where nothing would blend it (transparent pixels show black).
const double cardRadius = 26;
// Both colours are the same tint and differ in alpha alone, so the card keeps its look without a
// compositor.
const GdkRGBA cardGlass = {0.957, 0.969, 0.988, 0.93};
const GdkRGBA cardSolid = {0.957, 0.969, 0.988, 1};

// Both conditions are needed: a visual with an alpha channel to draw into, and a compositor that
// makes use of it.
bool blends(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
  return gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

gboolean drawCard(GtkWidget* w, cairo_t* cr, gpointer glass) {
  const double width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  cairo_save(cr);
  // SOURCE replaces pixels instead of blending with them, so the clear paint below really erases
  // and the card's alpha lands in the window as given.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (glass) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    // Half the shorter side caps the radius, so the corner arcs cannot overlap in a tiny window: a
    // height of 40 gives 20 instead of 26.
    const double r = std::min({cardRadius, width / 2, height / 2});
    cairo_new_sub_path(cr);
    // Four quarter arcs clockwise from the top right; cairo joins them with the straight sides,
    // and closing the path adds the last one.
    cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    gdk_cairo_set_source_rgba(cr, &cardGlass);
    cairo_fill(cr);
  } else {
    gdk_cairo_set_source_rgba(cr, &cardSolid);
    cairo_paint(cr);
  }
  cairo_restore(cr);
  return FALSE;  // the page and the buttons are drawn over it
}

// Hands the move to the window manager, which needs the button, root position and time of the
// press. Other buttons return FALSE and travel on to further handlers.
gboolean onGrip(GtkWidget*, GdkEventButton* ev, gpointer window) {
  if (ev->button != 1) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, int(ev->x_root), int(ev->y_root), ev->time);
  return TRUE;
}

}  // namespace

GtkWidget* dressCard(GtkWidget* window) {
  gtk_widget_set_app_paintable(window, TRUE);
  const bool glass = blends(window);
  // GTK takes a visual into account when the window is realized, so dressCard has to run before
  // the window is first shown.
  if (glass) gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)));
  g_signal_connect(window, "draw", G_CALLBACK(drawCard), GINT_TO_POINTER(glass));
  // This setting belongs to the whole process, not to this window; the card's colours are light in
  // either case.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "window.tw-tool { background: transparent; }"
                                  " .tw-message { color: #1d2330; font-size: 14px; margin: 48px 28px; }"
                                  " .tw-close { min-width: 14px; min-height: 14px; padding: 0; margin: 13px;"
                                  " border-radius: 8px; border: none; box-shadow: none;"
                                  " background: #ff5f57; color: rgba(80, 0, 0, 0.7); }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so the style outlives this one.
  g_object_unref(css);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "tw-tool");

  GtkWidget* card = gtk_overlay_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(card), "tw-card");
  gtk_container_add(GTK_CONTAINER(window), card);
  return card;
}

void addCardControls(GtkWidget* card, GtkWidget* window, GCallback closeClicked, gpointer data) {
  // The drag strip along the top, right of the close button, moves the window.
  GtkWidget* grip = gtk_event_box_new();
  // Without a visible window the strip catches presses but paints nothing over the page.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), FALSE);
  gtk_widget_set_halign(grip, GTK_ALIGN_FILL);
  gtk_widget_set_valign(grip, GTK_ALIGN_START);
  // The close button takes 14 + 2 * 13 = 40 pixels from the left by the style above, so a strip
  // starting at 70 leaves it clear.
  gtk_widget_set_margin_start(grip, 70);
  gtk_widget_set_size_request(grip, -1, 38);
  g_signal_connect(grip, "button-press-event", G_CALLBACK(onGrip), window);
  gtk_overlay_add_overlay(GTK_OVERLAY(card), grip);

  GtkWidget* closer = gtk_button_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(closer), "tw-close");
  gtk_widget_set_tooltip_text(closer, "Close");
  gtk_widget_set_halign(closer, GTK_ALIGN_START);
  gtk_widget_set_valign(closer, GTK_ALIGN_START);
  gtk_widget_set_can_focus(closer, FALSE);
  g_signal_connect(closer, "clicked", closeClicked, data);
  gtk_overlay_add_overlay(GTK_OVERLAY(card), closer);
}

void showCardMessage(GtkWidget* card, const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "tw-message");
  gtk_overlay_add_overlay(GTK_OVERLAY(card), label);
  // Position 0 is the bottom of the overlays, so a message added after the controls still lies
  // beneath them and cannot cover the close button.
  gtk_overlay_reorder_overlay(GTK_OVERLAY(card), label, 0);
  // GTK 3 widgets start hidden, and the window may already be on screen when the message comes.
  gtk_widget_show(label);
}

}  // namespace kit
