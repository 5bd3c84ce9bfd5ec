/*
 * Puts a web page in an undecorated GTK window and drives it for its owner through callbacks.
 * Loading starts with compiling content rules, and the page is requested only once the resulting
 * filter is attached. From then on WebKit signals lead back into the owner's events: links, page
 * helper messages, load failures and close requests. Geometry and opacity live in the object and
 * are pushed to GTK, either directly or by a timer that steps an animation. Closing destroys the
 * GTK window but not the object, so late callbacks check both whether the object lives and whether
 * it was closed.
 */
#include "kit/window.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "engine/system.hpp"
#include "kit/card.hpp"
#include "kit/desktop.hpp"
#include "kit/scheme.hpp"

namespace kit {
namespace {

// GTK hands the signal handlers a bare pointer to this object, which is why they are static
// functions that cast `data` back.
class GtkToolWindow final : public ToolWindow {
 public:
  GtkToolWindow(Rect f, const std::string& title, Events e) : events(std::move(e)), frame(f) {
    alive = std::make_shared<bool>(true);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    card = dressCard(window);

    // This reference is kept until the destructor, because the filter is added later, when
    // compiling has finished.
    ucm = webkit_user_content_manager_new();
    web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", pageContext(), "user-content-manager",
                                       ucm, nullptr));
    // A fully transparent page background lets the card show wherever the page paints nothing.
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
    // Position and size are set before the window is first shown, so it does not appear elsewhere
    // and then jump.
    place();
  }

  ~GtkToolWindow() override {
    *alive = false;
    if (animation) g_source_remove(animation);
    stopServing(web);
    if (window) gtk_widget_destroy(window);
    g_object_unref(ucm);
  }

  // Returns before anything is loaded; onCompiled continues from the main loop with the Compile
  // job, which carries all it needs.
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
    // g_bytes_new copies the rules, so the caller's string need not outlive this call.
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    auto* job = new Compile{this, alive, uri, std::move(failed), store};
    webkit_user_content_filter_store_save(store, "tw-offline", source, nullptr, onCompiled, job);
    g_bytes_unref(source);
  }

  void showMessage(const std::string& text) override { showCardMessage(card, text); }

  void evaluate(const std::string& body, std::function<void(bool, std::string)> done) override {
    // The callback moves to the heap because the script finishes after this method returns;
    // onEvaluated takes it over and frees it.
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

  // Fractions are cut, not rounded: a minimum of 320.9 becomes 320.
  void setMinimum(double width, double height) override {
    GdkGeometry g{};
    g.min_width = static_cast<int>(width);
    g.min_height = static_cast<int>(height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  // A new animation replaces a running one and starts from the frame and alpha last reached, so
  // nothing jumps. The replaced animation's `then` is dropped without being run.
  void animate(Rect to, double a, double seconds, std::function<double(double)> curve,
               std::function<void()> then) override {
    if (animation) g_source_remove(animation);
    motion = {frame, alpha, to, a, g_get_monotonic_time(), seconds, std::move(curve), std::move(then)};
    animation = g_timeout_add(8, onFrame, this);
  }

  // Opacity is not touched here: a hidden window is invisible under a compositor only if setAlpha
  // has made it so.
  void present(bool hidden) override {
    if (hidden) {
      // The focus hints are set before the window is mapped, since mapping is when the window
      // manager may give it focus.
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
      // Without a compositor alpha 0 still shows the window: keep it off every screen instead.
      if (!gdk_screen_is_composited(gtk_widget_get_screen(window))) gtk_window_move(GTK_WINDOW(window), -20000, -20000);
      gtk_widget_show_all(window);
      cairo_region_t* none = cairo_region_create();
      // An empty input region lets clicks fall through to what lies below. It needs the GDK
      // window, which exists only after the window is shown.
      gdk_window_input_shape_combine_region(gtk_widget_get_window(window), none, 0, 0);
      cairo_region_destroy(none);
    } else {
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
    }
  }

  void close() override {
    if (closed) return;
    // Set before willClose runs, so a handler that calls close again returns at once.
    closed = true;
    if (animation) g_source_remove(animation);
    // Cleared so that the destructor does not remove the same timer a second time.
    animation = 0;
    // The window and its page still exist while the owner's handler runs.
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
  // What a compilation needs when it ends. `self` may be used only after `alive` has been found
  // true; the job owns its reference to `store`.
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

  // Turns the kit frame into whole X pixels. GTK needs sizes of at least 1, so a width of 0.4,
  // which rounds to 0, becomes 1, while 299.6 becomes 300.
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
    // The order matters: `self` may be read only once the flag shows it still exists. After close
    // the object may remain, but its web view is gone.
    if (*job->alive && !job->self->closed) {
      // Without its rules the page could reach the network: it is not loaded at all then.
      if (filter) {
        // The filter is added before the load starts, so even the page's first requests fall under
        // the rules.
        webkit_user_content_manager_add_filter(job->self->ucm, filter);
        webkit_web_view_load_uri(job->self->web, job->uri.c_str());
      } else if (job->failed) {
        job->failed(error ? error->message : "");
      }
    }
    // The content manager holds its own reference, so this one is released whether or not the
    // filter was used.
    if (filter) webkit_user_content_filter_unref(filter);
    if (error) g_error_free(error);
    g_object_unref(job->store);
  }

  // Uses only the callback, not the tool window, so it needs no `alive` check.
  static void onEvaluated(GObject* web, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(bool, std::string)>> done(static_cast<std::function<void(bool, std::string)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(web), result, &error);
    if (value) {
      // The result is turned into text as JavaScript does it: a script that returns nothing gives
      // "undefined", and a plain object gives "[object Object]".
      gchar* text = jsc_value_to_string(value);
      (*done)(true, text ? text : "");
      g_free(text);
      g_object_unref(value);
    } else {
      (*done)(false, error ? error->message : "");
    }
    if (error) g_error_free(error);
  }

  // One animation step. Progress comes from the clock, not from counting ticks, so late ticks skip
  // ahead instead of slowing the motion. With 0.2 seconds asked for and 50 ms gone, t is 50000 /
  // 200000 = 0.25; without a curve, x going from 100 to 300 is then at 150.
  static gboolean onFrame(gpointer data) {
    auto* me = static_cast<GtkToolWindow*>(data);
    Motion& m = me->motion;
    // A duration of zero or less goes straight to the end on the first tick and avoids dividing by
    // zero.
    double t = m.seconds <= 0 ? 1 : double(g_get_monotonic_time() - m.began) / (m.seconds * 1e6);
    t = std::min(1.0, std::max(0.0, t));
    // Only t is clamped: a curve may go past 1 to overshoot, and the motion ends exactly on its
    // target only if the curve gives 1 at t = 1.
    double k = m.curve ? m.curve(t) : t;
    me->frame = {m.from.x + (m.to.x - m.from.x) * k, m.from.y + (m.to.y - m.from.y) * k,
                 m.from.width + (m.to.width - m.from.width) * k, m.from.height + (m.to.height - m.from.height) * k};
    me->place();
    me->setAlpha(m.alphaFrom + (m.alphaTo - m.alphaFrom) * k);
    if (t < 1) return G_SOURCE_CONTINUE;
    // Cleared before `then` runs, so that `then` may start another animation or close the window
    // without removing this timer, which ends by its return value.
    me->animation = 0;
    // Moved out first, because `then` may replace `motion` or destroy this object; nothing of the
    // object is used afterwards.
    if (auto then = std::move(m.then)) then();
    return G_SOURCE_REMOVE;
  }

  // Links the page follows go to the owner first; the tool window itself never opens a second
  // page or window.
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) {
    const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    if (!newWindow && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* me = static_cast<GtkToolWindow*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const bool opened = uri && me->events.open && me->events.open(uri);
    // Only an ordinary navigation the owner did not take goes on in this view. A new-window
    // request is dropped either way, though the owner is asked first.
    if (!opened && !newWindow) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page helper's calls. Anything else from the web process is not ours to answer.
  static gboolean onMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* me = static_cast<GtkToolWindow*>(data);
    const std::string name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    // g_variant_get requires matching types, so the shape is checked before anything is unpacked;
    // a message of the wrong shape falls through to FALSE.
    auto shaped = [&](const char* type) { return params && g_variant_is_of_type(params, G_VARIANT_TYPE(type)); };
    // Builds a reply that carries a descriptor, or none when `fd` is negative or cannot be
    // duplicated. The helper takes a reply without one as a refusal.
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
      // The list in the reply holds a duplicate, so the descriptor received from the owner is
      // closed here to avoid leaking one per read.
      if (fd >= 0) ::close(fd);
      return TRUE;
    }
    if (name == "tarnwick-save" && shaped("(xs)") && me->events.saveStart) {
      gint64 index = 0;
      const char* file = nullptr;
      // `&s` borrows the text from the message instead of copying it, so `file` must not be used
      // after the message is gone.
      g_variant_get(params, "(x&s)", &index, &file);
      auto start = me->events.saveStart(index, file);
      // The cast gives the variadic call exactly the 64-bit type that `t` expects.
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
    // WebKit counts an answer with an error status, such as 404, as a finished load, so the status
    // has to be checked here.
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
    // Failures that arrive after close are not passed on to the owner.
    if (!closed && events.loadFailed) events.loadFailed();
  }

  static void onCloseButton(GtkButton*, gpointer data) {
    auto* me = static_cast<GtkToolWindow*>(data);
    // Without a shouldClose handler the window closes at once; with one, false leaves it open.
    if (!me->events.shouldClose || me->events.shouldClose()) me->close();
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    onCloseButton(nullptr, data);
    // TRUE stops GTK from destroying the window itself, which would ignore a refusal and bypass
    // close.
    return TRUE;
  }

  // Shared with work that may outlast this object; the destructor sets it to false.
  std::shared_ptr<bool> alive;
  GtkWidget* window = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebView* web = nullptr;
  GtkWidget* card = nullptr;
  // Kept unrounded in kit coordinates, so animation steps do not add up rounding errors.
  Rect frame;
  double alpha = 1;
  Motion motion;
  // The timer's source id, 0 when none runs.
  guint animation = 0;
  bool closed = false;
};

}  // namespace

// The caller owns the result. Letting it go without calling close destroys the window, but
// willClose is not run.
std::unique_ptr<ToolWindow> ToolWindow::make(Rect frame, const std::string& title, Events events) {
  return std::make_unique<GtkToolWindow>(frame, title, std::move(events));
}

}  // namespace kit
