// A drag source for the panel's tests: a window at (100, 100) whose drags carry the files given.
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

// Filled by main before the main loop starts and unchanged afterwards, since give hands GTK
// pointers into these strings.
std::vector<std::string> uris;

// Runs when a drop target asks for the data. The array borrows the strings and must end in a null
// pointer; GTK makes its own copy.
void give(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede gtk_init, which opens the display.
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    // A relative path gives null and is skipped, so pass absolute paths.
    gchar* u = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (u) uris.emplace_back(u);
    g_free(u);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), 100, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
