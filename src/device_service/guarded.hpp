#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/common/result.hpp"

namespace zelvo::device_service {

// A value behind a blocking lock that becomes unusable for good when a change
// ends by an exception: the value may be half-changed, so no later change may
// build on it. Changes are short and never wait while the lock is held.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `change` on the value under the lock and answers its result, or
  // `unusable` without running it once the lock is unusable. An exception
  // escaping `change` makes the lock unusable and is passed on.
  template <class F>
  auto with(std::string_view unusable, F&& change) -> Result<std::invoke_result_t<F, T&>> {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(std::string(unusable));
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(change)(value_);
        return {};
      } else {
        return std::forward<F>(change)(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool unusable() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace zelvo::device_service
