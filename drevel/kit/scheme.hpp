// The tarnwick scheme the tool pages load through, and which tool window answers the requests of
// each web view; the tool window builds on it.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "kit/window.hpp"

namespace kit {

// The web context every web view of the app shares (preparePages readies it).
WebKitWebContext* pageContext();
// The requests of `view` go to `events` while `alive` lasts.
void serveView(WebKitWebView* view, const ToolWindow::Events& events, std::weak_ptr<bool> alive);
void stopServing(WebKitWebView* view);

}  // namespace kit
