#include "main/setup.hpp"

namespace tw {

// Not built yet: reports failure rather than claiming an installation that did not happen.
int setup(bool) { return 1; }

}  // namespace tw
