#pragma once

// Getting work onto the thread that runs the GTK main loop. GTK and WebKit are
// touched only there; everything that arrives from other threads (answers,
// events, jobs) is queued on the default GLib main context.

#include <functional>
#include <memory>

namespace zelvo::platform::shell {

// Records the calling thread as the main thread. The shell calls it before its
// loop starts (tests call it on the thread that iterates the default context).
void mark_main_thread();

bool on_main_thread();

// Queues `job` on the default main context; never runs it inline, even when
// called on the main thread, so jobs keep the order in which they were posted and
// a caller never re-enters itself. Safe from any thread.
void post_to_main(std::function<void()> job);

// Shared ownership of an object that may only be destroyed on the main thread:
// when the last owner lets go elsewhere, the deletion is queued there.
template <class T>
std::shared_ptr<T> main_thread_owned(std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [](T* p) {
    if (on_main_thread()) {
      delete p;
    } else {
      post_to_main([p] { delete p; });
    }
  });
}

}  // namespace zelvo::platform::shell
