// The tool pages' road to the bytes of their inputs and of what they save, loaded into the web
// process. A scheme reply reaches a page 8 KB at a time and a request body crosses into the app
// whole, so a large input took seconds and a large save doubled in the app's memory. Here the app
// hands over an open file instead and the bytes go between that file and the page directly.
// The app decides what may be read or written (the same inputs and names as file/N and save);
// this side only moves bytes.
//
// The page sees `tarnwick.read(index)` (an ArrayBuffer) and `tarnwick.save(index, name, bytes)`
// (the save route's JSON reply as text).
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace {

WebKitWebExtension* extension = nullptr;

// A call of the page that waits for the app: its page and the two ends of its promise.
struct Call {
  guint64 page = 0;
  JSCValue* ok = nullptr;
  JSCValue* no = nullptr;
  JSCValue* bytes = nullptr;  // a save's bytes, kept alive until they are written
  gsize size = 0;             // and their size when the page gave them

  Call(guint64 page, JSCValue* ok, JSCValue* no)
      : page(page), ok(JSC_VALUE(g_object_ref(ok))), no(JSC_VALUE(g_object_ref(no))) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    g_object_unref(ok);
    g_object_unref(no);
    if (bytes) g_object_unref(bytes);
  }

  void settle(JSCValue* with, bool fulfilled) {
    JSCValue* r = jsc_value_function_call(fulfilled ? ok : no, JSC_TYPE_VALUE, with, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  void resolve(const char* text) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(ok), text);
    settle(v, true);
    g_object_unref(v);
  }
  void reject(const char* text) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(no), text);
    settle(v, false);
    g_object_unref(v);
  }
};

WebKitWebPage* pageOf(const Call& c) { return webkit_web_extension_get_page(extension, c.page); }

// An input's index as the page gave it: a whole number, else none.
std::optional<gint64> indexOf(JSCValue* v) {
  if (!jsc_value_is_number(v)) return std::nullopt;
  const double d = jsc_value_to_double(v);
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0) return std::nullopt;
  return static_cast<gint64>(d);
}

// The one descriptor a reply carries, or -1.
int takeFd(WebKitUserMessage* reply) {
  GUnixFDList* list = webkit_user_message_get_fd_list(reply);
  if (!list || g_unix_fd_list_get_length(list) != 1) return -1;
  return g_unix_fd_list_get(list, 0, nullptr);
}

// --- read ---------------------------------------------------------------------------------------

// Reads `room` bytes from the start of `fd` into `into`: what it holds up to there, or -1 on a
// failed read. The new buffer's pages cost more to fault in than to fill, so a large file is read
// in slices on several threads; the page cannot run meanwhile, so the buffer stays put.
gsize readInto(int fd, guint8* into, gsize room) {
  const gsize slice = 16u << 20;
  const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const unsigned n = static_cast<unsigned>(std::clamp<gsize>(room / slice, 1, cores));
  std::vector<gsize> got(n, 0);
  std::atomic<bool> failed{false};
  auto part = [&](unsigned i) {
    const gsize begin = room / n * i, end = i + 1 == n ? room : room / n * (i + 1);
    for (gsize at = begin; at < end;) {
      ssize_t r = pread(fd, into + at, end - at, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failed = true;
      if (r <= 0) break;
      at += static_cast<gsize>(r);
      got[i] = at - begin;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(part, i);
  part(0);
  for (auto& t : threads) t.join();
  if (failed) return gsize(-1);
  // Whole slices up to the first short one.
  gsize total = 0;
  for (unsigned i = 0; i < n; ++i) {
    total += got[i];
    const gsize length = (i + 1 == n ? room : room / n * (i + 1)) - room / n * i;
    if (got[i] != length) break;
  }
  return total;
}

// The file read whole into a new ArrayBuffer of the page (the web process allows no buffer over
// memory of its own), or none.
JSCValue* readWhole(JSCContext* js, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return nullptr;
  const auto size = static_cast<gsize>(st.st_size);
  JSCValue* make = jsc_context_get_value(js, "ArrayBuffer");
  JSCValue* buffer = jsc_value_constructor_call(make, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
  g_object_unref(make);
  if (jsc_context_get_exception(js)) jsc_context_clear_exception(js);  // too large to hold
  gsize room = 0;
  auto* into = buffer && jsc_value_is_array_buffer(buffer)
                   ? static_cast<guint8*>(jsc_value_array_buffer_get_data(buffer, &room))
                   : nullptr;
  if (!into && size > 0) {
    if (buffer) g_object_unref(buffer);
    return nullptr;
  }
  // A file that shrinks meanwhile gives what it still holds; one that grows, its size when opened.
  const gsize got = readInto(fd, into, room);
  if (got == gsize(-1)) {
    g_object_unref(buffer);
    return nullptr;
  }
  if (got == room) return buffer;
  JSCValue* part = jsc_value_object_invoke_method(buffer, "slice", G_TYPE_DOUBLE, 0.0, G_TYPE_DOUBLE,
                                                  static_cast<double>(got), G_TYPE_NONE);
  g_object_unref(buffer);
  return part;
}

void onReadReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  const int fd = reply ? takeFd(reply) : -1;
  if (reply) g_object_unref(reply);
  JSCValue* buffer = fd >= 0 ? readWhole(jsc_value_get_context(call->ok), fd) : nullptr;
  if (fd >= 0) close(fd);
  if (buffer) {
    call->settle(buffer, true);
    g_object_unref(buffer);
  } else {
    call->reject(fd < 0 ? "not here" : "unreadable");
  }
  delete call;
}

void nativeRead(JSCValue* index, JSCValue* ok, JSCValue* no, gpointer page) {
  auto* call = new Call(GPOINTER_TO_SIZE(page), ok, no);
  WebKitWebPage* p = pageOf(*call);
  const auto i = indexOf(index);
  if (!p || !i) {
    call->reject("not here");
    delete call;
    return;
  }
  auto* message = webkit_user_message_new("tarnwick-read", g_variant_new("(x)", *i));
  webkit_web_page_send_message_to_view(p, message, nullptr, onReadReply, call);
}

// --- save ---------------------------------------------------------------------------------------

bool writeAll(int fd, const guint8* bytes, gsize size) {
  for (gsize done = 0; done < size;) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<gsize>(n);
  }
  return true;
}

// The bytes of an ArrayBuffer or a typed array; valid until the page runs again.
const guint8* bytesOf(JSCValue* v, gsize* size) {
  if (jsc_value_is_typed_array(v)) {
    *size = jsc_value_typed_array_get_size(v);
    gsize elements = 0;
    return static_cast<const guint8*>(jsc_value_typed_array_get_data(v, &elements));
  }
  if (jsc_value_is_array_buffer(v)) return static_cast<const guint8*>(jsc_value_array_buffer_get_data(v, size));
  return nullptr;
}

void onSavedReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    const char* text = nullptr;
    g_variant_get(params, "(&s)", &text);
    call->resolve(text);
  } else {
    call->reject("gone");
  }
  if (reply) g_object_unref(reply);
  delete call;
}

void onSaveReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) {
    if (reply) g_object_unref(reply);
    call->reject("gone");
    delete call;
    return;
  }
  guint64 token = 0;
  const char* text = nullptr;
  g_variant_get(params, "(t&s)", &token, &text);
  const int fd = token ? takeFd(reply) : -1;
  if (fd < 0) {
    // A refusal: the app's reply as the save route gives it.
    call->resolve(text);
    g_object_unref(reply);
    delete call;
    return;
  }
  g_object_unref(reply);
  // The page may have let go of its buffer meanwhile: then nothing is written.
  gsize size = 0;
  const guint8* bytes = bytesOf(call->bytes, &size);
  const bool written = size == call->size && (bytes || size == 0) && writeAll(fd, bytes, size);
  const bool closed = close(fd) == 0;
  WebKitWebPage* page = pageOf(*call);
  if (!page) {
    delete call;
    return;
  }
  auto* message = webkit_user_message_new("tarnwick-saved", g_variant_new("(tbt)", token, written && closed, guint64(size)));
  webkit_web_page_send_message_to_view(page, message, nullptr, onSavedReply, call);
}

void nativeSave(JSCValue* index, JSCValue* name, JSCValue* bytes, JSCValue* ok, JSCValue* no, gpointer page) {
  auto* call = new Call(GPOINTER_TO_SIZE(page), ok, no);
  WebKitWebPage* p = pageOf(*call);
  const auto i = indexOf(index);
  if (!p || !i || !jsc_value_is_string(name) || (!jsc_value_is_typed_array(bytes) && !jsc_value_is_array_buffer(bytes))) {
    call->reject("not bytes");
    delete call;
    return;
  }
  call->bytes = JSC_VALUE(g_object_ref(bytes));
  bytesOf(bytes, &call->size);
  gchar* text = jsc_value_to_string(name);
  auto* message = webkit_user_message_new("tarnwick-save", g_variant_new("(xs)", *i, text));
  g_free(text);
  webkit_web_page_send_message_to_view(p, message, nullptr, onSaveReply, call);
}

// --- the page's object --------------------------------------------------------------------------

const char* shape = R"((function (read, save) {
  const call = (f, ...args) => new Promise((ok, no) => f(...args, ok, (why) => no(new Error(why))));
  return Object.freeze({
    read: (index) => call(read, index),
    save: (index, name, bytes) => call(save, index, name, bytes),
  });
}))";

void onWindowCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const char* uri = webkit_frame_get_uri(frame);
  if (!webkit_frame_is_main_frame(frame) || !uri || !g_str_has_prefix(uri, "tarnwick://app/")) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  gpointer id = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  JSCValue* read = jsc_value_new_function(js, "read", G_CALLBACK(nativeRead), id, nullptr, G_TYPE_NONE, 3,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* save = jsc_value_new_function(js, "save", G_CALLBACK(nativeSave), id, nullptr, G_TYPE_NONE, 5,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                          JSC_TYPE_VALUE);
  JSCValue* make = jsc_context_evaluate(js, shape, -1);
  JSCValue* object = jsc_value_function_call(make, JSC_TYPE_VALUE, read, JSC_TYPE_VALUE, save, G_TYPE_NONE);
  if (object && jsc_value_is_object(object)) jsc_context_set_value(js, "tarnwick", object);
  if (object) g_object_unref(object);
  g_object_unref(make);
  g_object_unref(save);
  g_object_unref(read);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* e) {
  extension = e;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowCleared), nullptr);
}
