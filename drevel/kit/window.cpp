#include "kit/window.hpp"

#include <gdk/gdkx.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <cerrno>

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/system.hpp"
#include "kit/desktop.hpp"
#include "kit/kit.hpp"

namespace kit {
namespace {

// Who answers each web view's tarnwick requests: its window's events, while the window lives.
struct Served {
  const ToolWindow::Events* events;
  std::weak_ptr<bool> alive;
};
std::map<WebKitWebView*, Served>& served() {
  static std::map<WebKitWebView*, Served> all;
  return all;
}

void serveView(WebKitWebView* view, const ToolWindow::Events& events, std::weak_ptr<bool> alive) {
  served()[view] = {&events, std::move(alive)};
}

void stopServing(WebKitWebView* view) { served().erase(view); }

void serveScheme(WebKitURISchemeRequest* request, gpointer);

WebKitWebContext* pageContext() {
  static WebKitWebContext* c = [] {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    // Only this folder's modules load into the web processes: the page helper alone.
    webkit_web_context_set_web_extensions_directory(ctx, pluginsPath().c_str());
    webkit_web_context_register_uri_scheme(ctx, "tarnwick", serveScheme, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "tarnwick");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "tarnwick");
    return ctx;
  }();
  return c;
}

// The card the page sits on: translucent with rounded corners where a compositor blends the
// window over the desktop, opaque where nothing would blend it (transparent pixels show black).
const double cardRadius = 26;
const GdkRGBA cardGlass = {0.957, 0.969, 0.988, 0.93};
const GdkRGBA cardSolid = {0.957, 0.969, 0.988, 1};

bool blends(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
  return gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
}

gboolean drawCard(GtkWidget* w, cairo_t* cr, gpointer glass) {
  const double width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (glass) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    const double r = std::min({cardRadius, width / 2, height / 2});
    cairo_new_sub_path(cr);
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

// Paints `window` as the card and puts the card's overlay in it, for the page to go into.
GtkWidget* dressCard(GtkWidget* window) {
  gtk_widget_set_app_paintable(window, TRUE);
  const bool glass = blends(window);
  if (glass) gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)));
  g_signal_connect(window, "draw", G_CALLBACK(drawCard), GINT_TO_POINTER(glass));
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
  g_object_unref(css);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "tw-tool");

  GtkWidget* card = gtk_overlay_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(card), "tw-card");
  gtk_container_add(GTK_CONTAINER(window), card);
  return card;
}

gboolean onGrip(GtkWidget*, GdkEventButton* ev, gpointer window) {
  if (ev->button != 1) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, int(ev->x_root), int(ev->y_root), ev->time);
  return TRUE;
}

// Over the page: the drag strip that moves `window` and the close button, which calls
// `closeClicked` with `data`.
void addCardControls(GtkWidget* card, GtkWidget* window, GCallback closeClicked, gpointer data) {
  // The drag strip along the top, right of the close button, moves the window.
  GtkWidget* grip = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), FALSE);
  gtk_widget_set_halign(grip, GTK_ALIGN_FILL);
  gtk_widget_set_valign(grip, GTK_ALIGN_START);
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

// A short text on the card, under the page.
void showCardMessage(GtkWidget* card, const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "tw-message");
  gtk_overlay_add_overlay(GTK_OVERLAY(card), label);
  gtk_overlay_reorder_overlay(GTK_OVERLAY(card), label, 0);
  gtk_widget_show(label);
}

// A regular file as WebKit reads a scheme reply: 8 KB at a time, each read asked for
// asynchronously. GIO's stream over a descriptor hands every such read of a regular file to a
// worker thread, and the handoffs cost far more than the reads; here each read is done at once
// (the file's pages are local) and only its completion waits for the main loop.
struct FileStream {
  GInputStream parent;
  int fd;
};
struct FileStreamClass {
  GInputStreamClass parent;
};
G_DEFINE_TYPE(FileStream, file_stream, G_TYPE_INPUT_STREAM)

gssize fileStreamRead(GInputStream* s, void* into, gsize room, GCancellable*, GError** error) {
  auto* me = reinterpret_cast<FileStream*>(s);
  for (;;) {
    ssize_t n = ::read(me->fd, into, room);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    const int e = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
    return -1;
  }
}

void fileStreamReadAsync(GInputStream* s, void* into, gsize room, int, GCancellable* cancellable,
                         GAsyncReadyCallback done, gpointer data) {
  GTask* task = g_task_new(s, cancellable, done, data);
  GError* error = nullptr;
  gssize n = fileStreamRead(s, into, room, cancellable, &error);
  if (n < 0) g_task_return_error(task, error);
  else g_task_return_int(task, n);
  g_object_unref(task);
}

gssize fileStreamReadFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean fileStreamClose(GInputStream* s, GCancellable*, GError**) {
  auto* me = reinterpret_cast<FileStream*>(s);
  if (me->fd >= 0) ::close(me->fd);
  me->fd = -1;
  return TRUE;
}

void fileStreamFinalize(GObject* o) {
  fileStreamClose(G_INPUT_STREAM(o), nullptr, nullptr);
  G_OBJECT_CLASS(file_stream_parent_class)->finalize(o);
}

void file_stream_init(FileStream* me) { me->fd = -1; }

void file_stream_class_init(FileStreamClass* c) {
  G_OBJECT_CLASS(c)->finalize = fileStreamFinalize;
  GInputStreamClass* in = G_INPUT_STREAM_CLASS(c);
  in->read_fn = fileStreamRead;
  in->read_async = fileStreamReadAsync;
  in->read_finish = fileStreamReadFinish;
  in->close_fn = fileStreamClose;
}

// A stream that owns `fd`.
GInputStream* fileStream(int fd) {
  auto* s = static_cast<FileStream*>(g_object_new(file_stream_get_type(), nullptr));
  s->fd = fd;
  return G_INPUT_STREAM(s);
}

const char* reason(int status) { return status == 200 ? "OK" : status == 404 ? "Not Found" : "Error"; }

class GtkToolWindow final : public ToolWindow {
 public:
  GtkToolWindow(Rect f, const std::string& title, Events e) : events(std::move(e)), frame(f) {
    alive = std::make_shared<bool>(true);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    card = dressCard(window);

    ucm = webkit_user_content_manager_new();
    web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", pageContext(), "user-content-manager",
                                       ucm, nullptr));
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(web, &clear);
    serveView(web, events, alive);
    g_signal_connect(web, "load-changed", G_CALLBACK(onLoad), this);
    g_signal_connect(web, "user-message-received", G_CALLBACK(onMessage), this);
    g_signal_connect(web, "decide-policy", G_CALLBACK(onPolicy), this);
    g_signal_connect(web, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(web, "web-process-terminated", G_CALLBACK(onTerminated), this);
    gtk_container_add(GTK_CONTAINER(card), GTK_WIDGET(web));
    addCardControls(card, window, G_CALLBACK(onCloseButton), this);

    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    place();
  }

  ~GtkToolWindow() override {
    *alive = false;
    if (animation) g_source_remove(animation);
    stopServing(web);
    if (window) gtk_widget_destroy(window);
    g_object_unref(ucm);
  }

  void loadOffline(const std::string& uri, const std::string& rules,
                   std::function<void(const std::string&)> failed) override {
    std::string dir = std::string(g_get_user_cache_dir()) + "/tarnwick/content-rules";
    // A cache folder we cannot write would leave the page without its rules: use a private
    // temporary one then.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0 || access(dir.c_str(), W_OK) != 0) {
      if (auto tmp = tw::temp_folder()) dir = *tmp + "/tw-content-rules";
      g_mkdir_with_parents(dir.c_str(), 0700);
    }
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    auto* job = new Compile{this, alive, uri, std::move(failed), store};
    webkit_user_content_filter_store_save(store, "tw-offline", source, nullptr, onCompiled, job);
    g_bytes_unref(source);
  }

  void showMessage(const std::string& text) override { showCardMessage(card, text); }

  void evaluate(const std::string& body, std::function<void(bool, std::string)> done) override {
    auto* cb = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(web, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   onEvaluated, cb);
  }

  void setFrame(Rect f) override {
    frame = f;
    place();
  }

  void setAlpha(double a) override {
    alpha = a;
    gtk_widget_set_opacity(window, a);
  }

  void setMinimum(double width, double height) override {
    GdkGeometry g{};
    g.min_width = static_cast<int>(width);
    g.min_height = static_cast<int>(height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  void animate(Rect to, double a, double seconds, std::function<double(double)> curve,
               std::function<void()> then) override {
    if (animation) g_source_remove(animation);
    motion = {frame, alpha, to, a, g_get_monotonic_time(), seconds, std::move(curve), std::move(then)};
    animation = g_timeout_add(8, onFrame, this);
  }

  void present(bool hidden) override {
    if (hidden) {
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
      // Without a compositor alpha 0 still shows the window: keep it off every screen instead.
      if (!gdk_screen_is_composited(gtk_widget_get_screen(window))) gtk_window_move(GTK_WINDOW(window), -20000, -20000);
      gtk_widget_show_all(window);
      cairo_region_t* none = cairo_region_create();
      gdk_window_input_shape_combine_region(gtk_widget_get_window(window), none, 0, 0);
      cairo_region_destroy(none);
    } else {
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
    }
  }

  void close() override {
    if (closed) return;
    closed = true;
    if (animation) g_source_remove(animation);
    animation = 0;
    if (events.willClose) events.willClose();
    // The window goes; the object stays until its owner lets it go.
    if (window) {
      stopServing(web);
      gtk_widget_destroy(window);
      window = nullptr;
    }
  }

  Events events;

 private:
  struct Compile {
    GtkToolWindow* self;
    std::shared_ptr<bool> alive;
    std::string uri;
    std::function<void(const std::string&)> failed;
    WebKitUserContentFilterStore* store;
  };
  struct Motion {
    Rect from;
    double alphaFrom = 1;
    Rect to;
    double alphaTo = 1;
    gint64 began = 0;
    double seconds = 0;
    std::function<double(double)> curve;
    std::function<void()> then;
  };

  void place() {
    auto [px, py] = topLeftInX(frame);
    gtk_window_move(GTK_WINDOW(window), px, py);
    gtk_window_resize(GTK_WINDOW(window), std::max(1, int(std::lround(frame.width))),
                      std::max(1, int(std::lround(frame.height))));
  }

  static void onCompiled(GObject* store, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Compile> job(static_cast<Compile*>(data));
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (*job->alive && !job->self->closed) {
      // Without its rules the page could reach the network: it is not loaded at all then.
      if (filter) {
        webkit_user_content_manager_add_filter(job->self->ucm, filter);
        webkit_web_view_load_uri(job->self->web, job->uri.c_str());
      } else if (job->failed) {
        job->failed(error ? error->message : "");
      }
    }
    if (filter) webkit_user_content_filter_unref(filter);
    if (error) g_error_free(error);
    g_object_unref(job->store);
  }

  static void onEvaluated(GObject* web, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(bool, std::string)>> done(static_cast<std::function<void(bool, std::string)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(web), result, &error);
    if (value) {
      gchar* text = jsc_value_to_string(value);
      (*done)(true, text ? text : "");
      g_free(text);
      g_object_unref(value);
    } else {
      (*done)(false, error ? error->message : "");
    }
    if (error) g_error_free(error);
  }

  static gboolean onFrame(gpointer data) {
    auto* me = static_cast<GtkToolWindow*>(data);
    Motion& m = me->motion;
    double t = m.seconds <= 0 ? 1 : double(g_get_monotonic_time() - m.began) / (m.seconds * 1e6);
    t = std::min(1.0, std::max(0.0, t));
    double k = m.curve ? m.curve(t) : t;
    me->frame = {m.from.x + (m.to.x - m.from.x) * k, m.from.y + (m.to.y - m.from.y) * k,
                 m.from.width + (m.to.width - m.from.width) * k, m.from.height + (m.to.height - m.from.height) * k};
    me->place();
    me->setAlpha(m.alphaFrom + (m.alphaTo - m.alphaFrom) * k);
    if (t < 1) return G_SOURCE_CONTINUE;
    me->animation = 0;
    if (auto then = std::move(m.then)) then();
    return G_SOURCE_REMOVE;
  }

  // Links the page follows go to the owner first; the tool window itself never opens a second
  // page or window.
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) {
    const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!newWindow && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* me = static_cast<GtkToolWindow*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const bool opened = uri && me->events.open && me->events.open(uri);
    if (!opened && !newWindow) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page helper's calls. Anything else from the web process is not ours to answer.
  static gboolean onMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* me = static_cast<GtkToolWindow*>(data);
    const std::string name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    auto shaped = [&](const char* type) { return params && g_variant_is_of_type(params, G_VARIANT_TYPE(type)); };
    auto withFd = [](const char* name, GVariant* params, int fd) {
      GUnixFDList* list = nullptr;
      if (fd >= 0) {
        list = g_unix_fd_list_new();
        if (g_unix_fd_list_append(list, fd, nullptr) < 0) g_clear_object(&list);
      }
      WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(name, params, list);
      if (list) g_object_unref(list);
      return reply;
    };
    if (name == "tarnwick-read" && shaped("(x)") && me->events.input) {
      gint64 index = 0;
      g_variant_get(params, "(x)", &index);
      const int fd = me->events.input(index);
      webkit_user_message_send_reply(message, withFd("tarnwick-read", nullptr, fd));
      if (fd >= 0) ::close(fd);
      return TRUE;
    }
    if (name == "tarnwick-save" && shaped("(xs)") && me->events.saveStart) {
      gint64 index = 0;
      const char* file = nullptr;
      g_variant_get(params, "(x&s)", &index, &file);
      auto start = me->events.saveStart(index, file);
      GVariant* answer = g_variant_new("(ts)", static_cast<guint64>(start.token), start.reply.c_str());
      webkit_user_message_send_reply(message, withFd("tarnwick-save", answer, start.fd));
      if (start.fd >= 0) ::close(start.fd);
      return TRUE;
    }
    if (name == "tarnwick-saved" && shaped("(tbt)") && me->events.saveEnd) {
      guint64 token = 0, length = 0;
      gboolean written = FALSE;
      g_variant_get(params, "(tbt)", &token, &written, &length);
      const std::string reply = me->events.saveEnd(token, written, length);
      webkit_user_message_send_reply(message, webkit_user_message_new("tarnwick-saved", g_variant_new("(s)", reply.c_str())));
      return TRUE;
    }
    return FALSE;
  }

  static void onLoad(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* me = static_cast<GtkToolWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED && me->events.loadStarted) me->events.loadStarted();
    if (event != WEBKIT_LOAD_FINISHED) return;
    WebKitWebResource* page = webkit_web_view_get_main_resource(web);
    WebKitURIResponse* response = page ? webkit_web_resource_get_response(page) : nullptr;
    if (response && webkit_uri_response_get_status_code(response) >= 400) me->failLoad();
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    // A load that gave way to another is no failure.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
      static_cast<GtkToolWindow*>(data)->failLoad();
    return FALSE;
  }

  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<GtkToolWindow*>(data)->failLoad();
  }

  void failLoad() {
    if (!closed && events.loadFailed) events.loadFailed();
  }

  static void onCloseButton(GtkButton*, gpointer data) {
    auto* me = static_cast<GtkToolWindow*>(data);
    if (!me->events.shouldClose || me->events.shouldClose()) me->close();
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    onCloseButton(nullptr, data);
    return TRUE;
  }

  std::shared_ptr<bool> alive;
  GtkWidget* window = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebView* web = nullptr;
  GtkWidget* card = nullptr;
  Rect frame;
  double alpha = 1;
  Motion motion;
  guint animation = 0;
  bool closed = false;
};

void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto it = served().find(view);
  std::string url = webkit_uri_scheme_request_get_uri(request);
  if (it == served().end() || !it->second.events->request) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not here");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  ToolWindow::Reader body = [in](char* into, size_t room) -> long {
    if (!in) return 0;
    GError* error = nullptr;
    gssize n = g_input_stream_read(in, into, room, nullptr, &error);
    if (error) g_error_free(error);
    return static_cast<long>(n);
  };
  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  std::weak_ptr<bool> alive = it->second.alive;
  ToolWindow::Answer answer = [held, alive](const ToolWindow::Response& r) {
    if (alive.expired()) return;
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (r.file >= 0) {
      // WebKit reads the file from here in pieces as the page takes them.
      int fd = fcntl(r.file, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) {
        stream = fileStream(fd);
        length = r.length;
      }
    }
    if (!stream) {
      GBytes* data = g_bytes_new(r.body.data(), r.body.size());
      stream = g_memory_input_stream_new_from_bytes(data);
      g_bytes_unref(data);
      length = static_cast<gint64>(r.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), reason(r.status));
    webkit_uri_scheme_response_set_content_type(response, r.type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // A page can learn a file's size without reading it all.
    if (r.file >= 0) soup_message_headers_set_content_length(headers, length);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(held.get(), response);
    g_object_unref(response);
    g_object_unref(stream);
  };
  it->second.events->request(url, method ? method : "GET", std::move(body), std::move(answer));
  if (in) {
    g_input_stream_close(in, nullptr, nullptr);
    g_object_unref(in);
  }
}

}  // namespace

void preparePages() { pageContext(); }

std::unique_ptr<ToolWindow> ToolWindow::make(Rect frame, const std::string& title, Events events) {
  return std::make_unique<GtkToolWindow>(frame, title, std::move(events));
}

}  // namespace kit
