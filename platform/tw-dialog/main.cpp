// The dialog that osascript's "display dialog" form shows: a message with the app's icon and a row
// of buttons, the last one the default. Prints the name of the button pressed; prints nothing
// when there is no display or the dialog is closed without a button.
//   tw-dialog MESSAGE ICON BUTTON...
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tw-dialog MESSAGE ICON BUTTON...\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) return 1;
  const char* message = argv[1];
  std::vector<std::string> buttons(argv + 3, argv + argc);

  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), "Tarnwick");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(row), 18);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(argv[2], 64, 64, nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(dialog), icon);
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(icon), FALSE, FALSE, 0);
    g_object_unref(icon);
  }
  GtkWidget* label = gtk_label_new(message);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE, 0);
  gtk_widget_show_all(row);
  for (size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(buttons.size() - 1));

  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (response < 0 || static_cast<size_t>(response) >= buttons.size()) return 1;
  std::printf("%s\n", buttons[static_cast<size_t>(response)].c_str());
  return 0;
}
