#include "kit/scheme.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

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

void serveView(WebKitWebView* view, const ToolWindow::Events& events, std::weak_ptr<bool> alive) {
  served()[view] = {&events, std::move(alive)};
}

void stopServing(WebKitWebView* view) { served().erase(view); }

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

void preparePages() { pageContext(); }

}  // namespace kit
