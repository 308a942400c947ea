#pragma once

// Sealing on the runtime: a seal that finds another copy of the application
// moving the key's counter mark tries again on a timer, so no worker thread
// sleeps meanwhile and no other key's seals wait behind it. Pulls in Asio: for
// this module's sources only.

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "lan_client/counter_marks.hpp"
#include "lan_client/frame.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

// How long a seal goes on trying while the key's mark is busy: up to
// marks->lock_wait() from its first try, every marks->lock_retry().
class MarkWait {
 public:
  explicit MarkWait(CounterMarks* marks) : marks_(marks), start_(std::chrono::steady_clock::now()) {}
  // After a failed try: the failure to answer, or none when it is worth
  // another try after retry().
  std::optional<std::string> give_up(SealFailure failure) const;
  Duration retry() const { return marks_ != nullptr ? marks_->lock_retry() : Duration::zero(); }

 private:
  CounterMarks* marks_;
  std::chrono::steady_clock::time_point start_;
};

// seal() on the runtime, trying again as MarkWait says while the key's mark is
// busy; then fails with counter_mark_busy for the whole wait.
asio::awaitable<Result<Bytes>> seal_when_free(Key key, Bytes plaintext, CounterMarks* marks = process_counter_marks());

}  // namespace zelvo::lan_client
