// tw-html-print PAGE OUTPUT: prints a local web page to a PDF on A4 landscape with 24-point
// margins, fitted to the width. Exits 1 when it cannot (no display, a page that fails to print).
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "engine/system.hpp"

namespace {

constexpr double PAPER_W = 842, PAPER_H = 595, MARGIN = 24;
constexpr gint64 LOAD_LIMIT_US = 60 * G_USEC_PER_SEC;

struct State {
  bool printed = false;
  bool failed = false;
  bool waited = false;
};

// Runs the main loop for `ms` milliseconds at most, or until `done` holds.
template <class Done>
void spin(guint ms, Done done) {
  bool expired = false;
  guint id = g_timeout_add(ms, [](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!expired && !done()) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(id);
}

// Pages are printed from local files only: every load that is not a file, data, blob or about
// address is blocked, so a document can never reach the network.
constexpr const char* LOCAL_ONLY = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^file:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])";

WebKitUserContentFilter* local_only_filter(const std::string& folder) {
  struct Wait {
    WebKitUserContentFilter* filter = nullptr;
    bool done = false;
  } wait;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  GBytes* rules = g_bytes_new_static(LOCAL_ONLY, std::char_traits<char>::length(LOCAL_ONLY));
  webkit_user_content_filter_store_save(
      store, "local-only", rules, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* w = static_cast<Wait*>(p);
        w->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, nullptr);
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  g_bytes_unref(rules);
  g_object_unref(store);
  return wait.filter;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(&argc, &argv)) return 1;
  std::error_code ec;
  auto page = std::filesystem::absolute(argv[1], ec);
  auto out = std::filesystem::absolute(argv[2], ec);
  if (ec) return 1;
  gchar* page_uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  gchar* out_uri = g_filename_to_uri(out.c_str(), nullptr, nullptr);
  if (!page_uri || !out_uri) return 1;

  auto base = tw::temp_folder();
  if (!base) return 1;
  std::string filters = *base + "/tw-html-print-" + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(filters.data())) return 1;
  WebKitUserContentFilter* filter = local_only_filter(filters);
  tw::remove_all_quietly(filters);
  if (!filter) return 1;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_add_filter(content, filter);
  webkit_user_content_filter_unref(filter);

  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(PAPER_W), static_cast<int>(PAPER_H));
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, page_uri);

  // Wait while the page loads, for a minute at most, then a second more for pictures to decode.
  const gint64 start = g_get_monotonic_time();
  while (webkit_web_view_is_loading(view) && g_get_monotonic_time() - start < LOAD_LIMIT_US)
    spin(50, [&] { return !webkit_web_view_is_loading(view); });
  spin(1000, [] { return false; });

  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, out_uri);
  GtkPaperSize* paper = gtk_paper_size_new_custom("tw-a4-landscape", "A4 landscape", PAPER_W, PAPER_H, GTK_UNIT_POINTS);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_page_setup_set_left_margin(setup, MARGIN, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup, MARGIN, GTK_UNIT_POINTS);
  gtk_page_setup_set_top_margin(setup, MARGIN, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup, MARGIN, GTK_UNIT_POINTS);

  State state;
  WebKitPrintOperation* op = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, setup);
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer p) {
                     static_cast<State*>(p)->failed = true;
                   }), &state);
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer p) {
                     static_cast<State*>(p)->printed = true;
                   }), &state);
  webkit_print_operation_print(op);
  while (!state.printed) spin(1000, [&] { return state.printed; });

  struct stat st;
  bool ok = !state.failed && stat(out.c_str(), &st) == 0 && st.st_size > 0;
  g_object_unref(op);
  g_object_unref(setup);
  g_object_unref(settings);
  gtk_paper_size_free(paper);
  gtk_widget_destroy(window);
  g_free(page_uri);
  g_free(out_uri);
  return ok ? 0 : 1;
}
