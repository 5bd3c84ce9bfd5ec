// The tool window: its page address, size and place, the page server behind the tarnwick
// scheme, and the services that work without a screen: tool arguments, the job runner, free
// names, and whether the tool pages are present.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/geometry.hpp"
#include "kit/screen.hpp"
#include "kit/window.hpp"

namespace drevel {

using Done = std::function<void(bool ok, std::string text)>;

// Reads the next piece of a request body into the buffer: its length, 0 at the end, below 0
// when the body cannot be read further.
using BodyReader = std::function<long(char* into, size_t room)>;

// One request of a tool page, decoded.
struct Request {
  std::string method = "GET";
  std::vector<std::string> path;             // percent escapes decoded, empty pieces dropped
  std::map<std::string, std::string> query;  // the first value of a key wins
  std::string body;
  // When set, the body still lies behind it: save writes it piece by piece as it arrives, the
  // other routes read it whole first.
  BodyReader stream;
};
// `url` with its method and body, decoded as the page server reads it.
Request decodeRequest(const std::string& url, const std::string& method, std::string body);

// An open file that a reply sends piece by piece; closed with the last reference.
struct FileBody {
  int fd = -1;
  long long length = 0;
  explicit FileBody(int fd, long long length) : fd(fd), length(length) {}
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct Reply {
  int status = 200;
  std::string type;  // the Content-Type
  std::string body;
  std::shared_ptr<FileBody> file;  // a file reply's bytes, sent instead of `body`
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

class Pane : public std::enable_shared_from_this<Pane> {
 public:
  // A refusal or failure: one sentence for the user.
  struct Err {
    std::string message;
    bool operator==(const Err&) const = default;
  };

  // The tool pages are present in the app bundle (worked out once).
  static bool ready();
  // The same test for a given resources folder.
  static bool readyAt(const std::string& resources);

  // tw-convert arguments for a tool operation and its options, or a refusal.
  static std::expected<std::vector<std::string>, Err> args(const std::string& op, const nlohmann::json& options,
                                                           const std::vector<std::string>& files);

  // Outputs of a run: the new entries of its job folder, sorted by path.
  using Outcome = std::expected<std::vector<std::string>, Err>;
  // Runs tw-convert on copies of `files` in a new job folder, off the main thread; `done` runs
  // once, always on the main queue.
  static void run(const std::vector<std::string>& arguments, const std::vector<std::string>& files,
                  std::function<void(Outcome)> done);

  // The one file to show for a result: the entry itself, or preview.zip made beside them.
  static std::string preview(const std::vector<std::string>& entries);

  // The page path in the editors folder for a tool id and the files, with its query.
  static std::string pagePath(const std::string& tool, const std::vector<std::string>& files);
  // The whole address the window loads.
  static std::string address(const std::string& tool, const std::vector<std::string>& files, bool automatic);
  // The window's content size and its minimum.
  static std::pair<Size, Size> sizes(const std::string& tool, const std::vector<std::string>& files);
  // Where a window of `size` goes for the pointer at `p`: centred on it, 12 points inside the
  // visible frame of its screen.
  static kit::Rect placement(kit::Point p, const std::vector<kit::Display>& screens, Size size);
  // A file name as the address carries it: letters and digits as they are, the rest %XX.
  static std::string encodeName(const std::string& name);

  // Opens a window (hidden and automatic when `done` is given) and keeps it in `open`.
  static std::shared_ptr<Pane> init(const std::string& tool, const std::vector<std::string>& files,
                                    std::optional<Done> done);
  // A window's state without a screen, serving pages from `root`.
  Pane(std::vector<std::string> files, std::string root, std::optional<Done> done);
  ~Pane();

  // Answers one request; `answer` runs once, at once or (convert) later on the main queue.
  void serve(const Request& r, std::function<void(Reply)> answer);
  // The file or folder to open for a page's link to a result (tarnwick://app/result/ID): the
  // result's one entry, else its job folder; none for any other address.
  std::optional<std::string> opened(const std::string& url) const;
  // A page load began: requests still waiting belong to the page that left.
  void pageChanged() {
    ++generation;
    dropUnfinished();
  }

  // The page helper's road to the same files as file/N and save, with the bytes moved by the
  // web process itself: an input opened for reading (-1 when `index` names none); a save begun
  // (its target created as save creates it, a descriptor for the writer and a token, or the
  // refusal's reply) and then finished with the save route's reply.
  int openInput(long long index) const;
  using Saving = kit::ToolWindow::SaveStart;
  Saving beginSave(long long index, const std::string& name);
  std::string endSave(unsigned long long token, bool written, unsigned long long length);

  void close();
  bool windowShouldClose();
  void windowWillClose();

  static std::vector<std::shared_ptr<Pane>> open;
  static std::function<void()> closed;

  const std::vector<std::string> files;
  const std::string root;
  std::map<std::string, std::vector<std::string>> results;
  // Where kept results went, by their result id: the one file (or folder) kept, or the folder that
  // took several. The page's link to a result opens that once it is kept.
  std::map<std::string, std::string> kept;
  bool closing = false;
  std::optional<kit::Point> drop;
  std::optional<Done> done;
  std::vector<std::string> saved;
  std::optional<std::string> failed;

 private:
  // A hidden window that cannot do its work: its drop fails with `text` and it closes.
  void failHidden(const std::string& text);
  // A test's script (TW_WINDOW_EVAL), run once the tool page itself has loaded.
  static void evaluateWhenLoaded(std::weak_ptr<Pane> self, std::string body);

  // A save's file, created new at its free name and still being written.
  struct Target {
    std::string path;
    int fd = -1;
    size_t input = 0;
  };
  std::expected<Target, Reply> saveTarget(const std::string& id, const std::optional<std::string>& name);
  Reply finishSave(Target target, bool written);
  // Saves the page helper began and the page never finished are no saved files.
  void dropUnfinished();
  std::map<unsigned long long, Target> writing;
  unsigned long long lastToken = 0;

  std::unique_ptr<kit::ToolWindow> window;
  long generation = 0;
  bool gone = false;  // windowWillClose has run
};

// Opens a tool window for `tool` and the files; with `done` a hidden automatic one, whose page
// reports its outcome through `done` (on the main queue) when it closes the window.
void openPane(const std::string& tool, const std::vector<std::string>& files, std::optional<Done> done);

// The path in `folder` of the first free variant of `name`'s last component:
// photo.jpg, photo 2.jpg, photo 3.jpg ... It only looks.
std::string freeName(const std::string& folder, const std::string& name);

// The progress at time `t` (0 to 1) of a cubic Bézier timing curve with the control points
// (x1, y1) and (x2, y2).
double bezier(double x1, double y1, double x2, double y2, double t);

}  // namespace drevel
