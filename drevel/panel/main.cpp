#include <unistd.h>

#include <cstdlib>

#include "panel/start.hpp"

int main(int argc, char** argv) {
  // The GIF maker's palette quantiser runs OpenMP threads that spin between frames unless told
  // to sleep, burning every core for seconds; the runtime reads this only when it loads.
  if (!std::getenv("OMP_WAIT_POLICY")) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);
  }
  return drevel::drevelMain(argc, argv);
}
