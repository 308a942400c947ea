#pragma once

// A closure handed to a thread that runs a GLib main context (an idle, invoke
// or timeout source). GLib passes the source's data over under futex locks a
// thread checker cannot see; the release/acquire pair on `ready` states the
// same order in a form it can.

#include <glib.h>

#include <atomic>
#include <functional>
#include <utility>

namespace zelvo::platform::ble::glib {

struct Job {
  explicit Job(std::function<void()> f) : run(std::move(f)) { ready.store(true, std::memory_order_release); }
  std::function<void()> run;
  std::atomic<bool> ready{false};
};

// The source's callback: runs the job once.
inline gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  (void)job->ready.load(std::memory_order_acquire);
  job->run();
  return G_SOURCE_REMOVE;
}

// The source's destroy notify, on whichever thread lets the source go.
inline void delete_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  (void)job->ready.load(std::memory_order_acquire);
  delete job;
}

}  // namespace zelvo::platform::ble::glib
