/*
 * Runs the osascript program in the TW_PLATFORM folder with the set-up dialog's script and checks
 * what it prints. The cases go from no display, through a changed script, to a virtual display
 * where xdotool presses Return; all build their arguments with dialog_args.
 */
#include <gtest/gtest.h>

#include <array>

#include "display.hpp"
#include "main/setup.hpp"
#include "support.hpp"

using namespace twtest;

namespace {

std::vector<std::string> dialog_args(const std::vector<std::string>& buttons) {
  std::vector<std::string> args;
  // Each script line follows its own -e, so args[1] is the script's first line, the one the
  // refusal case replaces.
  for (auto line : tw::DIALOG_SCRIPT) args.insert(args.end(), {"-e", std::string(line)});
  args.insert(args.end(), {"Tarnwick is set up.", TW_PLATFORM "/../Resources/AppIcon.icns"});
  args.insert(args.end(), buttons.begin(), buttons.end());
  return args;
}

const std::string OSASCRIPT = std::string(TW_PLATFORM) + "/osascript";

}  // namespace

TEST(Dialog, PrintsThePressedButtonAndNothingWithoutADisplay) {
  auto r = run(OSASCRIPT, dialog_args({"Remove", "Done"}), {.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}});
  EXPECT_EQ(r.out, "");

  // Any other script in the dialog form is refused.
  auto other = dialog_args({"OK"});
  other[1] = "do shell script \"rm -rf /\"";
  r = run(OSASCRIPT, other);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");

  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb could not start";
  // Return presses the default button, the last one.
  std::string script = "'" + OSASCRIPT + "'";
  for (const auto& a : dialog_args({"Remove", "Done"})) script += " '" + a + "'";
  // The dialog blocks until it is answered, so it runs in the background; wait makes sure its
  // output is complete before cat reads it.
  r = run("/bin/sh", {"-c", script + " > out & sleep 1; w=$(xdotool search --sync --name Tarnwick | head -1); "
                                      "xdotool windowfocus --sync \"$w\" key --window \"$w\" Return; wait; cat out"});
  EXPECT_EQ(r.out, "Done\n") << r.err;
}
