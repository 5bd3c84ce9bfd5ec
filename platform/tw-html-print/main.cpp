// tw-html-print PAGE OUTPUT: prints a local web page to a PDF on A4 landscape with 24-point
// margins, fitted to the width. Without a display (over ssh, in a container, in CI) it starts a
// private X server for its run. Exits 1 when it cannot print the page.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/cleanup.hpp"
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

// What a signal handler must undo: the private X server and the folder of its cookie. Plain
// buffers, as only async-signal-safe calls may use them.
struct Leftovers {
  pid_t server = -1;
  char auth[4096] = "", folder[4096] = "";
  void clear() {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
      server = -1;
    }
    if (*auth) unlink(auth);
    if (*folder) rmdir(folder);
    *auth = *folder = '\0';
  }
} leftovers;

void on_signal(int sig) {
  leftovers.clear();
  signal(sig, SIG_DFL);
  raise(sig);
}

// An Xauthority entry that fits any display number (family "wild", no address, no number), so
// the file can be written before the server has picked its number.
bool write_cookie(const std::string& path) {
  unsigned char cookie[16];
  if (getrandom(cookie, sizeof cookie, 0) != sizeof cookie) return false;
  std::string entry;
  auto field = [&](const void* data, size_t n) {
    entry += static_cast<char>(n >> 8), entry += static_cast<char>(n & 0xff);
    entry.append(static_cast<const char*>(data), n);
  };
  entry += "\xff\xff";
  field("", 0), field("", 0), field("MIT-MAGIC-COOKIE-1", 18), field(cookie, sizeof cookie);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  return close(fd) == 0 && ok;
}

// Starts Xvfb on a display number of its own choosing, listening on no network port and letting in
// only clients with our cookie, and points DISPLAY and XAUTHORITY at it. The server dies with us,
// even when we are killed outright.
bool start_private_display() {
  auto base = tw::temp_folder();
  if (!base) return false;
  tw::clear_leftovers(*base);
  std::string folder = *base + "/tw-html-print-" + std::to_string(getpid()) + "-x-XXXXXX";
  if (!mkdtemp(folder.data()) || folder.size() >= sizeof leftovers.folder - 8) return false;
  tw::claim_temp_item(folder);
  std::strcpy(leftovers.folder, folder.c_str());
  const std::string auth = folder + "/auth";
  if (!write_cookie(auth)) return false;
  std::strcpy(leftovers.auth, auth.c_str());

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    int out = dup(fds[1]);  // without close-on-exec: the server writes its number here
    std::string fd = std::to_string(out);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-auth", auth.c_str(), "-screen", "0",
           "1280x1024x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  leftovers.server = pid;
  close(fds[1]);
  // A loaded machine may take a while to start a server; a minute is plenty.
  std::string number;
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  for (char c = 0; c != '\n';) {
    pollfd p{fds[0], POLLIN, 0};
    int left_ms = static_cast<int>((deadline - g_get_monotonic_time()) / 1000);
    if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0 || read(fds[0], &c, 1) != 1) break;
    if (c >= '0' && c <= '9') number += c;
  }
  close(fds[0]);
  if (number.empty()) return false;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("XAUTHORITY", auth.c_str(), 1);
  return true;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

int print_page(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  if (!has_display()) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_signal);
    bool started = start_private_display();
    int status = started ? print_page(argc, argv) : 1;
    leftovers.clear();
    return status;
  }
  return print_page(argc, argv);
}

namespace {

int print_page(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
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
  tw::claim_temp_item(filters);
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

}  // namespace
