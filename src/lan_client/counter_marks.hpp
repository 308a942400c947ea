#pragma once

// Frame counters that stay unique under one key when the wall clock is set
// back or another process seals under the same key. Each key has a mark on
// disk: no counter at or above it has been handed out. A process reserves a
// block of counters at a time, under an exclusive lock, starting at the larger
// of the wall-clock counter it wants and the mark, and moves the mark past the
// block before it uses any of it. While the clock moves forward and nobody
// else uses the key, the counters are exactly the wall-clock ones.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lan_client/keys.hpp"
#include "lan_client/limits.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

// One second of wall-clock counters: a key in steady use moves its mark about
// once a second.
inline constexpr std::uint64_t kCounterMarkBlock = std::uint64_t{1000} << 20;

// "another copy of the application has held the counter mark in {dir} for
// {ms} ms; nothing was sealed"
std::string counter_mark_busy(const std::filesystem::path& dir, Duration waited);

struct MarkFailure {
  // Another process holds the mark: it is reserving counters of this key right
  // now, so a counter taken without the mark could be one of its own.
  bool busy = false;
  std::string message;
};

class CounterMarks {
 public:
  explicit CounterMarks(std::filesystem::path dir, std::uint64_t block = kCounterMarkBlock,
                        const Limits& limits = {});

  // The counter for the next frame under `key`: `wanted` when it is above every
  // counter already taken under the key, by this process or another using the
  // same folder; otherwise the next one that is. Never waits for another
  // process: fails busy (with counter_mark_busy) when one is moving the mark
  // now, and the caller may try again (seal_when_free waits on a timer for up
  // to lock_wait()); fails plainly when the mark cannot be read or moved.
  // Nothing was reserved then. Waits only for this key's own mark being moved
  // by another thread (a file write), never for other keys'.
  std::expected<std::uint64_t, MarkFailure> take(const Key& key, std::uint64_t wanted);

  // How long a seal waits for another process to let go of a mark, and how
  // often it looks meanwhile.
  Duration lock_wait() const { return lock_wait_; }
  Duration lock_retry() const { return lock_retry_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Block {
    std::uint64_t next = 0;
    std::uint64_t end = 0;  // first counter not reserved
  };
  struct KeyMark {
    std::mutex mutex;  // held while the block is used or the mark moved
    Block block;
  };

  std::expected<Block, MarkFailure> reserve(const std::string& name, std::uint64_t from);

  const std::filesystem::path dir_;
  const std::uint64_t block_;
  const Duration lock_wait_;
  const Duration lock_retry_;
  std::mutex mutex_;  // held only to look a key's mark up
  std::map<std::string, std::shared_ptr<KeyMark>> marks_;  // by the key's mark name
};

// Keeps the process's marks in `dir` (the application's data folder) from now
// on; until then counters are kept in memory only.
void use_counter_marks(std::filesystem::path dir, const Limits& limits = {});

// The process's marks, or none when use_counter_marks has not been called.
CounterMarks* process_counter_marks();

}  // namespace zelvo::lan_client
