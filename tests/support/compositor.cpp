/*
 * Asks an X server whether anyone owns its compositing selection, and paints a full-screen
 * checkerboard over a connection of its own. The constructor draws both colourings as pixmaps, so
 * a flip only swaps the window's background, and whiteAt works out a colour from the same flag
 * without asking the server.
 */
#include "compositor.hpp"

#include <X11/Xlib.h>

namespace twtest {

bool compositing(const std::string& display) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  const bool owned = XGetSelectionOwner(x, XInternAtom(x, "_NET_WM_CM_S0", False)) != None;
  XCloseDisplay(x);
  return owned;
}

struct Checkerboard::Parts {
  ::Display* x = nullptr;
  // Stays 0 when the display cannot be opened, which is what ok() and flip() test.
  Window window = 0;
  Pixmap tiles[2] = {0, 0};
  bool flipped = false;
};

Checkerboard::Checkerboard(const std::string& display) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.x = XOpenDisplay(display.c_str());
  if (!p.x) return;
  const int screen = DefaultScreen(p.x);
  const Window root = RootWindow(p.x, screen);
  // One 16 x 16 tile of four squares for each way round; the window repeats it.
  for (int way = 0; way < 2; ++way) {
    p.tiles[way] = XCreatePixmap(p.x, root, 16, 16, DefaultDepth(p.x, screen));
    GC gc = XCreateGC(p.x, p.tiles[way], 0, nullptr);
    const unsigned long dark = way ? WhitePixel(p.x, screen) : BlackPixel(p.x, screen);
    const unsigned long light = way ? BlackPixel(p.x, screen) : WhitePixel(p.x, screen);
    XSetForeground(p.x, gc, light);
    XFillRectangle(p.x, p.tiles[way], gc, 0, 0, 16, 16);
    XSetForeground(p.x, gc, dark);
    XFillRectangle(p.x, p.tiles[way], gc, 0, 0, 8, 8);
    XFillRectangle(p.x, p.tiles[way], gc, 8, 8, 8, 8);
    XFreeGC(p.x, gc);
  }
  XSetWindowAttributes a{};
  // Keeps a window manager from framing or moving the window.
  a.override_redirect = True;
  a.background_pixmap = p.tiles[0];
  p.window = XCreateWindow(p.x, root, 0, 0, DisplayWidth(p.x, screen), DisplayHeight(p.x, screen), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
  XMapWindow(p.x, p.window);
  XLowerWindow(p.x, p.window);
  XSync(p.x, False);
}

Checkerboard::~Checkerboard() {
  if (!parts_->x) return;
  // Closing the connection also frees the window and both pixmaps on the server.
  XCloseDisplay(parts_->x);
}

bool Checkerboard::ok() const { return parts_->window != 0; }

void Checkerboard::flip() {
  Parts& p = *parts_;
  if (!p.window) return;
  p.flipped = !p.flipped;
  XSetWindowBackgroundPixmap(p.x, p.window, p.tiles[p.flipped ? 1 : 0]);
  // A new background is not painted until the window is cleared.
  XClearWindow(p.x, p.window);
  XLowerWindow(p.x, p.window);
  XSync(p.x, False);
}

bool Checkerboard::whiteAt(long x, long y) const {
  // Unflipped, point (8, 0) gives 1 + 0, odd, so dark is false, equals flipped, and the point is
  // white.
  const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
  return dark == parts_->flipped;
}

}  // namespace twtest
