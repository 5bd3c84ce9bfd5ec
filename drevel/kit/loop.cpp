/*
 * Runs work on the GLib main loop, on a worker pool, after a delay or on SIGTERM. Each piece of
 * work is moved to the heap and handed to GLib as a raw pointer; main-loop sources free it through
 * dropWork when they are removed, pooled work frees itself after running.
 */
#include <glib-unix.h>
#include <glib.h>

#include <csignal>

#include <thread>

#include "kit/kit.hpp"

namespace kit {
namespace {

using Work = std::function<void()>;

// Taken during static initialisation, which is expected to run on the main thread.
const std::thread::id mainThread = std::this_thread::get_id();
GMainLoop* loop = nullptr;

gboolean runOnce(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

gboolean runAgain(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_CONTINUE;
}

void dropWork(gpointer data) { delete static_cast<Work*>(data); }

void runPooled(gpointer data, gpointer) {
  std::unique_ptr<Work> work(static_cast<Work*>(data));
  (*work)();
}

GThreadPool* pool() {
  // Shared with nothing else of ours; no upper bound, like a global queue.
  static GThreadPool* p = g_thread_pool_new(runPooled, nullptr, -1, FALSE, nullptr);
  return p;
}

// Rounds to the nearest millisecond, 0.0126 s to 13, and turns negative delays into 0.
guint ms(double seconds) { return seconds <= 0 ? 0 : static_cast<guint>(seconds * 1000 + 0.5); }

}  // namespace

void onMain(Work work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new Work(std::move(work)), dropWork);
}

void onGlobal(Work work) { g_thread_pool_push(pool(), new Work(std::move(work)), nullptr); }

void runMain() {
  if (!loop) loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}

// Has no effect before the first runMain, when there is no loop yet.
void quitMain() {
  if (loop) g_main_loop_quit(loop);
}

bool isMainThread() { return std::this_thread::get_id() == mainThread; }

void after(double seconds, Work work) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms(seconds), runOnce, new Work(std::move(work)), dropWork);
}

void every(double seconds, Work work) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms(seconds), runAgain, new Work(std::move(work)), dropWork);
}

void onTerminate(Work work) {
  // runAgain keeps the handler installed, so a repeated SIGTERM runs the work again.
  g_unix_signal_add_full(G_PRIORITY_HIGH, SIGTERM, runAgain, new Work(std::move(work)), dropWork);
}

}  // namespace kit
