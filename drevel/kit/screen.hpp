// What the panel controller needs from the screen: displays, the pointer, global presses, the
// drag pasteboard, the floating panel with its page, and main-loop timing. The real layer is GTK
// on X11 with WebKitGTK; tests put a scripted double behind the same calls.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/geometry.hpp"

namespace kit {

struct Display {
  Rect frame;    // the whole screen
  Rect visible;  // without panels and docks
};

enum class DragOp { none, copy, generic };

// What the panel reports back; every callback runs on the main thread.
struct PanelEvents {
  // The body of a message the page posted to the handler "drevel".
  std::function<void(const nlohmann::json&)> message;
  // The page's web process ended; the page is not loaded again by the layer itself.
  std::function<void()> pageEnded;
  // A file drag entered or moved over the panel.
  std::function<DragOp()> dragOver;
  std::function<void()> dragExited;
  // A file drag was dropped at this screen point; true when it was taken.
  std::function<bool(Point)> dragDropped;
};

class Screen {
 public:
  virtual ~Screen() = default;

  // The screens, the main one first.
  virtual std::vector<Display> displays() = 0;
  virtual Point mouse() = 0;
  // Pressed mouse buttons: bit 0 is the left button.
  virtual unsigned buttons() = 0;
  // Seconds on a clock that never goes backwards.
  virtual double uptime() = 0;

  // Calls `pressed` on every left-button press anywhere on the screen.
  virtual void watchPresses(std::function<void()> pressed) = 0;
  // Moves whenever a drag source takes over the drag pasteboard.
  virtual long dragChanges() = 0;
  struct DragItems {
    std::vector<std::string> files;  // paths of the dragged file URLs, in order
    bool anyType = false;            // the pasteboard offers anything at all
  };
  // What the current drag carries; waits a short bounded time for the source to answer.
  virtual DragItems dragItems() = 0;

  // Main-loop work: once after `seconds`; `post` may be called from any thread.
  virtual void after(double seconds, std::function<void()> work) = 0;
  virtual void post(std::function<void()> work) = 0;
  // A repeating timer with the least jitter the loop allows; stop it with stopRepeating.
  virtual unsigned repeat(double seconds, std::function<void()> work) = 0;
  virtual void stopRepeating(unsigned id) = 0;

  // The floating panel: made once, never shown until orderFront.
  virtual void makePanel(double width, double height, PanelEvents events) = 0;
  virtual void loadPage(const std::string& file) = 0;
  virtual void evaluate(const std::string& script) = 0;
  // The script's result as JSON (none when it failed or gave something JSON cannot carry).
  virtual void evaluate(const std::string& script, std::function<void(std::optional<nlohmann::json>)> done) = 0;
  virtual Rect panelFrame() = 0;
  virtual void setPanelFrame(Rect frame) = 0;
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  virtual void ignoreMouse(bool ignore) = 0;
  virtual bool ignoresMouse() = 0;
  // A number that names the panel window (for diagnostics).
  virtual long panelNumber() = 0;
};

// The real screen; none when there is no display to open.
std::unique_ptr<Screen> openScreen();

}  // namespace kit
