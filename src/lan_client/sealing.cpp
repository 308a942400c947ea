/*
 * Repeats a seal while its counter mark is busy, awaiting a timer between tries, until it
 * succeeds, fails for another reason or uses up the lock wait.
 */
#include "lan_client/sealing.hpp"

#include "platform/runtime/timeout.hpp"

namespace zelvo::lan_client {

std::optional<std::string> MarkWait::give_up(SealFailure failure) const {
  // Only a busy mark earns another try; other failures, and those met without marks, are answered
  // at once with the seal's own text.
  if (!failure.busy || marks_ == nullptr) return std::move(failure.message);
  if (std::chrono::steady_clock::now() - start_ >= marks_->lock_wait()) {
    return counter_mark_busy(marks_->dir(), marks_->lock_wait());
  }
  return std::nullopt;
}

asio::awaitable<Result<Bytes>> seal_when_free(Key key, Bytes plaintext, CounterMarks* marks) {
  const MarkWait wait(marks);
  for (;;) {
    auto frame = seal_with(marks, key, plaintext);
    if (frame) co_return std::move(*frame);
    if (auto failure = wait.give_up(std::move(frame.error()))) co_return fail(std::move(*failure));
    co_await platform::runtime::sleep_for(wait.retry());
  }
}

}  // namespace zelvo::lan_client
