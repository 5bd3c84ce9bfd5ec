// Setup: the support folder, the panel app and the right-click menu.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

inline constexpr std::string_view VERSION = "0.0.2";

// The dialog handler given to osascript, one "-e" a line; its arguments are the message, the icon
// path and the button names. It prints the name of the button pressed.
inline constexpr std::array<std::string_view, 4> DIALOG_SCRIPT = {
    "on run argv",
    "set labels to items 3 thru -1 of argv",
    "return button returned of (display dialog (item 1 of argv) buttons labels default button (count of labels) "
    "with title \"Tarnwick\" with icon ((POSIX file (item 2 of argv)) as alias))",
    "end run",
};

// Returns the exit status: 0 when the right-click menu was installed, 1 when a step failed.
int setup(bool dialogs);

// /bin/sh with the script and one argument, output dropped; true only for exit status 0.
bool run_sh(const std::string& script, const std::string& argument);
// The name of the button pressed, trimmed; empty when no dialog could be shown.
std::string show_dialog(const std::string& message, const std::string& icon, const std::vector<std::string>& buttons);
// HOME as it is; none when it is not set.
std::optional<std::string> home_folder();
// Where setup puts the copies the right-click menu and the panel app run: $XDG_DATA_HOME/tarnwick
// (~/.local/share/tarnwick by default); none when HOME is not set.
std::optional<std::string> support_folder();

}  // namespace tw
