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
  // same folder; otherwise the next one that is. Fails when the mark cannot be
  // read or moved, or stays locked past Limits::counter_mark_lock (busy, with
  // counter_mark_busy); nothing was reserved then.
  std::expected<std::uint64_t, MarkFailure> take(const Key& key, std::uint64_t wanted);

 private:
  struct Block {
    std::uint64_t next = 0;
    std::uint64_t end = 0;  // first counter not reserved
  };

  std::expected<Block, MarkFailure> reserve(const std::string& name, std::uint64_t from);

  const std::filesystem::path dir_;
  const std::uint64_t block_;
  const Duration lock_wait_;
  const Duration lock_retry_;
  std::mutex mutex_;
  std::map<std::string, Block> blocks_;  // by the key's mark name
};

// Keeps the process's marks in `dir` (the application's data folder) from now
// on; until then counters are kept in memory only.
void use_counter_marks(std::filesystem::path dir, const Limits& limits = {});

// The process's marks, or none when use_counter_marks has not been called.
CounterMarks* process_counter_marks();

}  // namespace zelvo::lan_client
