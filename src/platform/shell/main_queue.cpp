/*
 * Wraps each posted function in a one-shot GLib source and compares thread ids to recognise the
 * main thread.
 */
#include "platform/shell/main_queue.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace zelvo::platform::shell {

namespace {

// The default id matches no running thread, so on_main_thread is false until mark_main_thread has
// run.
std::atomic<std::thread::id> main_thread_id{};

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  // No exception may unwind into GLib's C frames.
  try {
    (*job)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] a main-thread job failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] a main-thread job failed\n");
  }
  // Dropping the source makes GLib call free_job, which deletes the heap-held function.
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> job) {
  // g_idle_add_full attaches to the default context and wakes it: thread-safe.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), free_job);
}

}  // namespace zelvo::platform::shell
