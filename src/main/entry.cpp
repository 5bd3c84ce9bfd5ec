#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/cleanup.hpp"
#include "engine/system.hpp"
#include "main/cli.hpp"

int main(int argc, char** argv) {
  // Every line reaches a joined pipe whole and in order: stdout by line, stderr unbuffered.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // A reader that closed its end makes writes fail quietly instead of killing the run midway.
  std::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C, a closed terminal or a kill: children stopped, nothing of ours left behind.
  tw::stop_on_signals();
  tw::use_platform_tools();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = tw::cli_main(args);
  tw::halt_if_stopping();
  std::fflush(stdout);
  return status;
}
