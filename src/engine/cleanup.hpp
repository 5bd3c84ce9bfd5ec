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

// What a run made is known by a mark it writes: "tw-convert-{pid}.run", holding this machine's id,
// the boot, the process id namespace, the run's process id and start time, then the names of
// what the run made in that folder. Inside a working folder it proves the folder ours and lists
// its entries; in the temporary folder it lists the run's items there. Only tw-convert is a run
// (stop_on_signals); what it starts claims its items for it, and other processes mark nothing.

// Writes the run's mark into `folder`, a folder just made for the run.
void mark_folder(const std::string& folder);
// Lists `path` in the run's mark in its folder, when that folder carries one; before the item is
// made, so that a run killed outright has listed all it made.
void claim_item(const std::string& path);
// The same for an item in the temporary folder, making the run's mark there first.
void claim_temp_item(const std::string& path);

// Removes from `folder`, once a run for each folder, what provably belongs to runs of this
// machine that are gone: the items their marks list, and their working folders when those hold
// nothing the run did not list. Anything else stays, whatever its name.
void clear_leftovers(const std::string& folder);

// tw-convert's own: children get process groups and end when it ends, even killed outright; SIGINT, SIGTERM and SIGHUP stop the children,
// remove what the run made and end it with that signal. Call before any thread starts.
void stop_on_signals();

}  // namespace tw
