// What a run has under way that a terminating signal must undo, and what runs that died left
// behind: children being waited for, working folders, temporary items named with a process id.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

namespace tw {

// Children started and not yet reaped. The table behind them is read from signal handlers.
void track_child(pid_t pid);
void untrack_child(pid_t pid);
// Holds back the terminating signals in this thread while it lives: a child started and tracked
// under it cannot be missed by a handler that stops the children and ends the process.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};
// `sig` to every tracked child and to the process group it leads; async-signal-safe.
void stop_children(int sig = SIGTERM);
bool children_running();

// Whether children start as leaders of process groups of their own (tw-convert's, so that a
// signal can stop each one with everything it started).
bool children_get_groups();

// Items removed when a signal stops the run; taken back once they are published or removed.
void hold_item(const std::string& path);
void release_item(const std::string& path);
// Removes a held item (a stop never races with it) and takes it back.
void drop_item(const std::string& path);

// Set once a terminating signal arrived: no child is started and nothing is published any more.
bool stopping();
// When stopping, waits for the stop to end the run (a thread that would go on instead).
void halt_if_stopping();
// Held while an output takes its name: a stop waits for it to end. Check stopping() once held.
std::unique_lock<std::mutex> hold_off_stop();

// Whether a name of ours carries the process id of a process that no longer exists:
// ".{anything}.tw-{pid}-XXXXXX" or ".tw-{pid}-XXXXXX" beside outputs, "tw-convert-{pid}...",
// "tw-office-{pid}-..." and "tw-ql-{pid}-..." in the temporary folder.
bool is_leftover(std::string_view name);
// Removes such leftovers of this user from `folder`, once a run for each folder.
void clear_leftovers(const std::string& folder);

// tw-convert's own: children get process groups and end when it ends, even killed outright; SIGINT, SIGTERM and SIGHUP stop the children,
// remove what the run made and end it with that signal. Call before any thread starts.
void stop_on_signals();

}  // namespace tw
