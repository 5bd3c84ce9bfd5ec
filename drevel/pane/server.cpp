// The page server behind the tarnwick scheme: pages of the editors folder, the inputs by index,
// results by id, and the page's requests to save, convert, keep, fail and close.
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "engine/paths.hpp"
#include "engine/system.hpp"
#include "kit/kit.hpp"
#include "pane/pane.hpp"
#include "panel/kinds.hpp"
#include "panel/log.hpp"

namespace drevel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Percent escapes decoded as GLib decodes them, NUL and '/' included: the routes refuse what
// they must. A stray '%' (GLib takes none) leaves the piece as it was written.
std::string unescape(std::string_view s) {
  if (s.empty()) return {};
  GBytes* bytes = g_uri_unescape_bytes(s.data(), static_cast<gssize>(s.size()), nullptr, nullptr);
  if (!bytes) return std::string(s);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

std::string folderOf(const std::string& path) { return tw::path_parent(path); }

// A decimal integer with an optional sign that fits 64 bits.
std::optional<long long> integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (s.front() == '-' && s.size() == 1) return std::nullopt;
  return v;
}

// A valid index of `files` in `text`.
std::optional<size_t> indexIn(const std::vector<std::string>& files, const std::string& text) {
  auto v = integer(text);
  if (!v || *v < 0 || static_cast<unsigned long long>(*v) >= files.size()) return std::nullopt;
  return static_cast<size_t>(*v);
}

std::string standardised(const std::string& path) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string uuid() {
  gchar* u = g_uuid_string_random();
  std::string s(u);
  g_free(u);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Reply jsonReply(const Json& value) { return {200, "application/json", json(value)}; }
Reply refusal(const std::string& message) { return jsonReply({{"ok", false}, {"error", message}}); }
Reply notHere() { return {404, "text/plain", "Not here"}; }

std::string mimeOf(const std::string& path) {
  std::string name = fileName(path);
  size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (auto m = kit::mimeType(ext)) return *m;
  return ext == "wasm" ? "application/wasm" : "application/octet-stream";
}

// A regular file opened for reading, and its size; -1 for anything else.
std::pair<int, long long> openRegular(const std::string& path) {
  // Non-blocking only so that a named pipe in an input's place cannot hold the open up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return {fd, st.st_size};
  if (fd >= 0) ::close(fd);
  return {-1, 0};
}

// The file itself, opened now and sent in pieces as the page reads it: a large input never
// sits whole in the app's memory.
Reply fileReply(const std::optional<std::string>& path) {
  if (!path) return notHere();
  auto [fd, length] = openRegular(*path);
  if (fd < 0) return notHere();
  return {200, mimeOf(*path), {}, std::make_shared<FileBody>(fd, length)};
}

// What the file system holds under an entry: a file's size, or the sizes of every file inside a
// folder (links are not followed).
long long bytesUnder(const std::string& entry) {
  std::error_code ec;
  auto status = fs::symlink_status(entry, ec);
  if (ec) return 0;
  if (fs::is_regular_file(status)) return static_cast<long long>(fs::file_size(entry, ec));
  if (!fs::is_directory(status)) return 0;
  long long sum = 0;
  for (fs::recursive_directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) sum += static_cast<long long>(it->file_size(ec));
  return sum;
}

// The name a save gets from the one the page gives: its last path component, written exactly
// as it is, or none. No NUL or line feed anywhere, and a component that names a file of its own:
// not empty, and no leading dot (a hidden file beside the user's, ".", "..").
std::optional<std::string> savableName(const std::string& given) {
  if (given.find_first_of(std::string_view("\0\n", 2)) != std::string::npos) return std::nullopt;
  std::string name = fileName(given);
  if (name.empty() || name.starts_with('.')) return std::nullopt;
  return name;
}

// Writes all of `bytes`; false on a failed write.
bool writeAll(int fd, const char* bytes, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The body into `fd`, piece by piece as it arrives when it is still behind its reader.
bool writeBody(int fd, const Request& r) {
  if (!r.stream) return writeAll(fd, r.body.data(), r.body.size());
  std::vector<char> piece(65536);
  for (;;) {
    long n = r.stream(piece.data(), piece.size());
    if (n == 0) return true;
    if (n < 0 || !writeAll(fd, piece.data(), static_cast<size_t>(n))) return false;
  }
}

// The body read whole, for the routes that read small JSON or text bodies.
std::string wholeBody(const Request& r) {
  if (!r.stream) return r.body;
  std::string body = r.body;
  std::vector<char> piece(65536);
  for (long n; (n = r.stream(piece.data(), piece.size())) > 0;) body.append(piece.data(), static_cast<size_t>(n));
  return body;
}

// Moves `from` into `folder` under a free variant of its name, never over anything; the new
// path, or none.
std::optional<std::string> moveBeside(const std::string& from, const std::string& folder) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string to = freeName(folder, fileName(from));
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EXDEV) return std::nullopt;
    // Another file system: copy, then let the job folder go with the original.
    std::error_code ec;
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      tw::remove_all_quietly(to);
      return std::nullopt;
    }
    return to;
  }
  return std::nullopt;
}

}  // namespace

Request decodeRequest(const std::string& url, const std::string& method, std::string body) {
  Request r;
  r.method = method.empty() ? "GET" : method;
  r.body = std::move(body);
  std::string_view rest = url;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const std::string path = unescape(rest);
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) r.path.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  if (url.find('?') != std::string::npos) {
    size_t at = 0;
    while (at <= query.size()) {
      size_t end = query.find('&', at);
      if (end == std::string_view::npos) end = query.size();
      std::string_view item = query.substr(at, end - at);
      size_t eq = item.find('=');
      std::string key = unescape(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : unescape(item.substr(eq + 1));
      r.query.emplace(std::move(key), std::move(value));  // the first value stays
      at = end + 1;
    }
  }
  return r;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> Pane::opened(const std::string& url) const {
  const Request r = decodeRequest(url, "GET", {});
  if (r.path.size() != 2 || r.path[0] != "result") return std::nullopt;
  auto it = results.find(r.path[1]);
  if (it == results.end() || it->second.empty()) return std::nullopt;
  return it->second.size() == 1 ? it->second[0] : folderOf(it->second[0]);
}

std::string Pane::preview(const std::vector<std::string>& entries) {
  struct stat st;
  if (entries.size() == 1 && !(stat(entries[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return entries[0];
  const std::string zip = folderOf(entries[0]) + "/preview.zip";
  gchar* ditto = g_find_program_in_path("ditto");
  std::vector<std::string> args = {"-c", "-k", "--keepParent"};
  args.insert(args.end(), entries.begin(), entries.end());
  args.push_back(zip);
  if (ditto) kit::runReading(ditto, args, true);
  g_free(ditto);
  return zip;
}

std::expected<Pane::Target, Reply> Pane::saveTarget(const std::string& id, const std::optional<std::string>& given) {
  auto i = indexIn(files, id);
  if (!i) return std::unexpected(refusal("That file isn't open here."));
  std::string name = fileName(files[*i]);
  if (given && !given->empty()) {
    auto savable = savableName(*given);
    if (!savable)
      return std::unexpected(
          refusal("A file can't be named like that. Choose a name without a slash, a line break or a dot in front."));
    name = *savable;
  }
  const std::string path = freeName(folderOf(files[*i]), name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(refusal("It couldn't be saved next to " + fileName(files[*i]) + "."));
  return Target{path, fd, *i};
}

Reply Pane::finishSave(Target target, bool written) {
  if (::close(target.fd) != 0) written = false;
  if (!written) {
    // A body cut off part way is no saved file.
    unlink(target.path.c_str());
    return refusal("It couldn't be saved next to " + fileName(files[target.input]) + ".");
  }
  saved.push_back(fileName(target.path));
  return jsonReply({{"ok", true}, {"name", fileName(target.path)}});
}

int Pane::openInput(long long index) const {
  if (index < 0 || static_cast<unsigned long long>(index) >= files.size()) return -1;
  return openRegular(files[static_cast<size_t>(index)]).first;
}

Pane::Saving Pane::beginSave(long long index, const std::string& name) {
  auto target = saveTarget(std::to_string(index), name);
  if (!target) return {-1, 0, target.error().body};
  const int writer = fcntl(target->fd, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) return {-1, 0, finishSave(std::move(*target), false).body};
  writing[++lastToken] = std::move(*target);
  return {writer, lastToken, {}};
}

std::string Pane::endSave(unsigned long long token, bool written, unsigned long long length) {
  auto it = writing.find(token);
  if (it == writing.end()) return refusal("That file isn't open here.").body;
  Target target = std::move(it->second);
  writing.erase(it);
  // What the writer says it wrote must be what the file holds.
  struct stat st;
  if (fstat(target.fd, &st) != 0 || static_cast<unsigned long long>(st.st_size) != length) written = false;
  return finishSave(std::move(target), written).body;
}

void Pane::dropUnfinished() {
  for (auto& [token, target] : writing) {
    ::close(target.fd);
    unlink(target.path.c_str());
  }
  writing.clear();
}

void Pane::serve(const Request& r, std::function<void(Reply)> answer) {
  auto query = [&](const char* key) -> std::optional<std::string> {
    auto it = r.query.find(key);
    return it == r.query.end() ? std::nullopt : std::optional(it->second);
  };
  auto index = [&](const std::string& text) { return indexIn(files, text); };
  const std::string first = r.path.empty() ? "" : r.path[0];
  const bool get = r.method == "GET", post = r.method == "POST";

  if (get && first == "editors") {
    std::string joined;
    for (size_t i = 1; i < r.path.size(); ++i) joined += "/" + r.path[i];
    const std::string inside = standardised(root + joined), base = standardised(root);
    return answer(inside.starts_with(base + "/") ? fileReply(inside) : notHere());
  }
  if (get && first == "file") {
    auto i = index(r.path.back());
    return answer(i ? fileReply(files[*i]) : notHere());
  }
  if (get && first == "result") {
    auto it = results.find(r.path.back());
    return answer(it == results.end() ? notHere() : fileReply(preview(it->second)));
  }
  if (post && first == "save") {
    auto target = saveTarget(query("id").value_or(""), query("name"));
    if (!target) return answer(target.error());
    const bool written = writeBody(target->fd, r);
    return answer(finishSave(std::move(*target), written));
  }
  if (post && first == "convert") {
    std::vector<std::string> chosen;
    const std::string ids = query("ids").value_or("");
    size_t begin = 0;
    while (begin <= ids.size()) {
      size_t end = ids.find(',', begin);
      if (end == std::string::npos) end = ids.size();
      if (auto i = index(ids.substr(begin, end - begin))) chosen.push_back(files[*i]);
      begin = end + 1;
    }
    Json options = Json::parse(wholeBody(r), nullptr, false);
    if (options.is_discarded() || !options.is_object()) options = Json::object();
    if (chosen.empty()) return answer(refusal("No files to make it from."));
    auto arguments = args(query("op").value_or(""), options, chosen);
    if (!arguments) return answer(refusal(arguments.error().message));
    std::weak_ptr<Pane> self = weak_from_this();
    const long asked = generation;
    run(*arguments, chosen, [self, asked, answer](Outcome outcome) {
      auto me = self.lock();
      if (!me || me->gone || me->generation != asked) {
        // Nobody waits for this result any more: its job folder goes now.
        if (outcome && !outcome->empty()) tw::remove_all_quietly(folderOf(outcome->front()));
        return;
      }
      if (!outcome) return answer(refusal(outcome.error().message));
      const std::string id = uuid();
      me->results[id] = *outcome;
      long long bytes = 0;
      for (const auto& e : *outcome) bytes += bytesUnder(e);
      const std::string name =
          outcome->size() == 1 ? fileName(outcome->front()) : std::to_string(outcome->size()) + " files";
      answer(jsonReply({{"ok", true}, {"result", "/result/" + id}, {"name", name}, {"bytes", bytes}}));
    });
    return;
  }
  if (post && first == "keep") {
    auto it = results.find(query("rid").value_or(""));
    if (it == results.end()) return answer(refusal("That result is gone. Make it again."));
    const std::vector<std::string> entries = std::move(it->second);
    results.erase(it);
    const std::string folder = folderOf(files[0]);
    std::vector<std::string> names;
    for (const auto& e : entries)
      if (auto to = moveBeside(e, folder)) names.push_back(fileName(*to));
    tw::remove_all_quietly(folderOf(entries[0]));
    if (names.size() != entries.size()) return answer(refusal("It couldn't be saved next to the originals."));
    const std::string name = names.size() == 1 ? names[0] : std::to_string(names.size()) + " files";
    return answer(jsonReply({{"ok", true}, {"name", name}}));
  }
  if (post && first == "fail") {
    failed = tw::to_text(wholeBody(r));
    return answer(jsonReply({{"ok", true}}));
  }
  if (post && first == "close") {
    answer(jsonReply({{"ok", true}}));
    std::weak_ptr<Pane> self = weak_from_this();
    kit::onMain([self] {
      auto me = self.lock();
      if (!me) return;
      if (me->done) {
        Done report = std::move(*me->done);
        me->done.reset();
        if (me->failed) report(false, *me->failed);
        else if (me->saved.empty()) report(false, "Nothing was made.");
        else if (me->saved.size() == 1) report(true, "Saved as " + me->saved[0]);
        else report(true, "Saved " + std::to_string(me->saved.size()) + " files");
      }
      me->close();
    });
    return;
  }
  answer(notHere());
}

}  // namespace drevel
