// Tool windows on the screen: a window with a web view whose page is served through the
// tarnwick scheme, kept offline by a content rule list, opened and closed with short animations.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/geometry.hpp"

namespace kit {

// Readies what every web view of the app shares before the first one loads: the tarnwick
// scheme and the page helper of the bundle's PlugIns folder.
void preparePages();

class ToolWindow {
 public:
  // A reply: status, Content-Type and either `body` or, when `file` is an open descriptor, the
  // next `length` bytes of that file, sent in pieces (the descriptor stays the caller's).
  struct Response {
    int status = 200;
    std::string type;
    std::string body;
    int file = -1;
    long long length = 0;
  };
  // How a request is answered. Calling it after the window has gone does nothing.
  using Answer = std::function<void(const Response&)>;
  // The next piece of a request's body: its length, 0 at the end, below 0 on a failed read.
  // Valid only while the request handler runs.
  using Reader = std::function<long(char* into, size_t room)>;
  // A save the page helper writes itself: the open target and its token, or (token 0) the
  // reply text of a refusal.
  struct SaveStart {
    int fd = -1;  // the caller's; the window passes a copy on
    unsigned long long token = 0;
    std::string reply;
  };
  struct Events {
    std::function<void(const std::string& url, const std::string& method, Reader body, Answer answer)> request;
    // The page helper moves bytes through open files instead of the scheme: an input by index
    // (an open descriptor, the caller's, or -1), and a save begun and then finished (with whether
    // all `length` bytes were written), answered with the save route's reply text.
    std::function<int(long long index)> input;
    std::function<SaveStart(long long index, const std::string& name)> saveStart;
    std::function<std::string(unsigned long long token, bool written, unsigned long long length)> saveEnd;
    // The page follows a link: true when the owner opened it elsewhere, so that the page stays
    // (a link asking for a new window never opens one here).
    std::function<bool(const std::string& url)> open;
    std::function<void()> loadStarted;
    // The page cannot be shown: its load failed, it was not found, or its web process ended.
    std::function<void()> loadFailed;
    // The close button: true lets the window close at once.
    std::function<bool()> shouldClose;
    std::function<void()> willClose;
  };

  static std::unique_ptr<ToolWindow> make(Rect frame, const std::string& title, Events events);
  virtual ~ToolWindow() = default;

  // Compiles the offline rules, then loads `uri` (also when they do not compile; `failed` hears
  // of it).
  virtual void loadOffline(const std::string& uri, const std::string& rules,
                           std::function<void(const std::string& error)> failed) = 0;
  // Shows a short text in place of the page, which will not load.
  virtual void showMessage(const std::string& text) = 0;
  // Runs `body` as an async function in the page; `done` gets whether it succeeded and a text.
  virtual void evaluate(const std::string& body, std::function<void(bool ok, std::string text)> done) = 0;
  virtual void setFrame(Rect frame) = 0;
  virtual void setAlpha(double alpha) = 0;
  virtual void setMinimum(double width, double height) = 0;
  // Moves the frame and alpha from where they are to these over `seconds`, eased by `curve`.
  virtual void animate(Rect to, double alpha, double seconds, std::function<double(double)> curve,
                       std::function<void()> then) = 0;
  // Shown and focused, or (hidden) ordered front invisible, letting clicks through.
  virtual void present(bool hidden) = 0;
  // Closes now: willClose runs first.
  virtual void close() = 0;
};

}  // namespace kit
