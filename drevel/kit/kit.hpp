// The panel app's platform layer: what the app needs from the system, kept small so that the
// screen half and a scripted test double can sit behind the same calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// --- queues -------------------------------------------------------------------------------------
// The main queue is the default GLib main context; its loop runs in runMain (or under GTK).
// Work queued with onMain always runs in a later turn of that loop, never inside the caller.
void onMain(std::function<void()> work);
// A shared pool of worker threads; several jobs may run at once.
void onGlobal(std::function<void()> work);
// Runs the main loop until quitMain is called.
void runMain();
void quitMain();
bool isMainThread();
// Timers on the main loop: once after `seconds`, or every `seconds` for ever.
void after(double seconds, std::function<void()> work);
void every(double seconds, std::function<void()> work);
// Runs `work` on the main loop when the process is asked to end (SIGTERM), in place of ending.
void onTerminate(std::function<void()> work);

// --- the bundle ---------------------------------------------------------------------------------
// The running app bundle: the folder three levels above the executable when it lies in
// X.app/Contents/MacOS, else the executable's own folder.
std::string bundlePath();
std::string resourcesPath();  // bundlePath() + "/Contents/Resources"
std::string pluginsPath();    // bundlePath() + "/Contents/PlugIns": the web processes' modules

// --- processes ----------------------------------------------------------------------------------
// Starts `program` directly (no shell, no PATH search) with standard input from the null device,
// standard output to a pipe and standard error to the same pipe (`joinErrors`) or to the null
// device; reads the pipe to its end, then waits. None when it cannot start. `status` gets the
// exit status, or 128 + the signal that ended it.
std::optional<std::string> runReading(const std::string& program, const std::vector<std::string>& args,
                                      bool joinErrors, int* status = nullptr);
// Starts `program` with both outputs to the null device and standard input inherited, and does not
// wait for it (it is handed to init, so it never lingers as a zombie). False when it cannot start.
bool startDetached(const std::string& program, const std::vector<std::string>& args);
// A desktop notice through notify-send, not waited for; false when it is not there or cannot start.
bool showNotice(const std::string& title, const std::string& text);

// --- types of files -----------------------------------------------------------------------------
enum class TypeClass { none, picture, audiovisual, pdf, other };
// What the system's type registry makes of a file name extension (taken as given).
TypeClass typeOfExtension(const std::string& ext);
// The preferred MIME type of a file name extension, when the registry has one.
std::optional<std::string> mimeType(const std::string& ext);

// --- documents and media ------------------------------------------------------------------------
// Whether a PDF needs a password to open; none when it cannot be opened at all.
std::optional<bool> pdfLocked(const std::string& path);
// Whether a media file has an audio track; false when it cannot be read.
bool hasAudio(const std::string& path);

// --- single instance ----------------------------------------------------------------------------
// Takes the lock named `id` for this user and display (DISPLAY) for the rest of the process: one
// instance a display, so that each graphical session of the user has its own. False when another
// process holds it. The lock lives in XDG_RUNTIME_DIR, else in a private folder of this user
// under /tmp; its file is "<id>-<display>.lock" (the display without its screen, "/" as %2F).
bool claimInstance(const std::string& id);
// The folder claimInstance uses, made when missing; none when it is unsafe.
std::optional<std::string> lockFolder();

}  // namespace kit
