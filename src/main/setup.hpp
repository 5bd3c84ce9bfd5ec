// Setup: the support folder, the panel app and the right-click menu.
#pragma once

namespace tw {

// Returns the exit status: 0, or 1 when setup failed.
int setup(bool dialogs);

}  // namespace tw
