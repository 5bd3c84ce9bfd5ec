// The process-wide values of the panel app, set once at start and only read afterwards.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace drevel {

// "tw-convert" in the folder that holds the running app bundle (not checked to exist).
extern std::string tw;
// TW_DREVEL_DEBUG is in the environment, whatever its value.
extern bool debug;
// Extensions that only the tool pages handle.
extern const std::set<std::string> webOnly;
// The command-line arguments without the program path.
extern std::vector<std::string> args;
// This process's id; set on the road to the panel app only.
extern int me;

// Sets tw, debug and args, in that order.
void startUp(int argc, char** argv);

// Runs the mode the arguments ask for; returns the exit status of the modes that end.
int drevelMain(int argc, char** argv);

// A path as given on the command line, made absolute against the working folder.
std::string fileArgument(const std::string& path);

}  // namespace drevel
