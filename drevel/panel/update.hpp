// Starting the product's update script beside the app bundle, at most about every half hour.
#pragma once

#include <chrono>
#include <string>

namespace drevel {

// One check: runs update.sh when it exists and, unless `now`, when .checked is missing or older
// than 1500 seconds.
void checkForUpdate(bool now);
// The same in `dir`, at the moment `current`.
void checkForUpdateIn(const std::string& dir, bool now, std::chrono::system_clock::time_point current);
// Once 5 seconds from now whatever the stamp says, then every 1800 seconds by the stamp's age.
void scheduleUpdateChecks();

}  // namespace drevel
