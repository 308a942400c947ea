/*
 * Hands out frame counters from blocks reserved in one mark file per key. While a key's block
 * lasts, take answers from memory; once the candidate reaches the block's end, reserve locks the
 * key's lock file, reads the mark and writes it past a new block. The map's mutex is released
 * before the key's own is taken, so a file write for one key does not hold up another. The
 * process-wide instance is reached through an atomic pointer, which stays null until
 * use_counter_marks has run.
 */
#include "lan_client/counter_marks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "lan_client/number_files.hpp"
#include "platform/files/replace_file.hpp"

namespace zelvo::lan_client {
namespace {

namespace fs = std::filesystem;

// The mark's file name: derived from the key, and telling nothing about it.
Result<std::string> mark_name(const Key& key) {
  return internal::file_name_for("zelvo lan counter mark", {ByteView(key.data(), key.size())});
}

// Holds an exclusive lock on `path` (created owner-only) while alive, when it
// could be taken at once: a seal never waits here, so that no thread is held
// while another process moves the mark (the waiting is the caller's).
class FileLock {
 public:
  // The caller may try again after busy; failed carries an errno in error().
  enum class State { locked, busy, failed };

  // flock belongs to the open file, so two FileLocks on one path exclude each other even inside
  // one process. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and
  // holding the lock on.
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    // Goes round again only when a signal interrupted the call.
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = State::locked;
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        state_ = State::busy;
      } else {
        error_ = errno;
      }
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  State state() const { return state_; }
  int error() const { return error_; }

 private:
  int fd_;
  State state_ = State::failed;
  int error_ = 0;
};

std::unexpected<MarkFailure> failed(std::string message) {
  return std::unexpected(MarkFailure{.busy = false, .message = std::move(message)});
}

// The mark's value; 0 when there is none yet.
Result<std::uint64_t> read_mark(const fs::path& path) {
  auto value = internal::read_number_file(path);
  if (!value) return fail(std::move(value.error()));
  return value->value_or(0);
}

std::unique_ptr<CounterMarks>& process_marks_slot() {
  static std::unique_ptr<CounterMarks> marks;
  return marks;
}
std::atomic<CounterMarks*>& process_marks_pointer() {
  static std::atomic<CounterMarks*> pointer{nullptr};
  return pointer;
}

}  // namespace

std::string counter_mark_busy(const fs::path& dir, Duration waited) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  return "another copy of the application has held the counter mark in " + dir.string() + " for " +
         std::to_string(ms) + " ms; nothing was sealed";
}

CounterMarks::CounterMarks(fs::path dir, std::uint64_t block, const Limits& limits)
    : dir_(std::move(dir)),
      block_(block == 0 ? 1 : block),
      lock_wait_(limits.counter_mark_lock),
      lock_retry_(limits.counter_mark_lock_retry) {}

std::expected<CounterMarks::Block, MarkFailure> CounterMarks::reserve(const std::string& name, std::uint64_t from) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return failed("cannot make " + dir_.string() + ": " + ec.message());
  ::chmod(dir_.c_str(), 0700);
  // Held until this function returns, so reading the mark and moving it are one step for other
  // processes. The lock has a file of its own because the mark itself is replaced below.
  FileLock lock(dir_ / (name + ".lock"));
  if (lock.state() == FileLock::State::busy) {
    return std::unexpected(MarkFailure{.busy = true, .message = counter_mark_busy(dir_, Duration::zero())});
  }
  if (lock.state() != FileLock::State::locked) {
    return failed("cannot lock the counter mark in " + dir_.string() + ": " + std::strerror(lock.error()));
  }
  const fs::path mark = dir_ / name;
  auto seen = read_mark(mark);
  if (!seen) return failed(std::move(seen.error()));
  // With from 500, a mark of 2000 and a block of 1000, the range is 2000 up to but not including
  // 3000, and the mark becomes 3000.
  const std::uint64_t start = std::max(from, *seen);
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction because start + block_ could wrap; close to the top the block is cut
  // short instead.
  const std::uint64_t end = start > kTop - block_ ? kTop : start + block_;
  const std::string text = std::to_string(end) + "\n";
  if (auto written = platform::files::replace_file(mark, as_bytes(text), {.mode = 0600}); !written) {
    return failed(std::move(written.error()));
  }
  // Reached only once the new mark is written, so a failed write hands out nothing.
  return Block{start, end};
}

std::expected<std::uint64_t, MarkFailure> CounterMarks::take(const Key& key, std::uint64_t wanted) {
  auto name = mark_name(key);
  if (!name) return failed(std::move(name.error()));
  // A shared copy, so the entry can be used after the map's mutex is released.
  std::shared_ptr<KeyMark> mark;
  {
    std::lock_guard lock(mutex_);
    auto& slot = marks_[*name];
    if (!slot) slot = std::make_shared<KeyMark>();
    mark = slot;
  }
  // Only this key's seals wait for its mark's move.
  std::lock_guard lock(mark->mutex);
  Block& held = mark->block;
  const std::uint64_t candidate = std::max(wanted, held.next);
  // A new KeyMark holds the empty block 0 to 0, so a key's first call always reserves. A wanted
  // counter beyond the block also lands here, and the rest of the old block is given up.
  if (candidate >= held.end) {
    auto fresh = reserve(*name, candidate);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    held = *fresh;
  }
  // A fresh block may start above the candidate when the mark was ahead: candidate 500 with a
  // block from 2000 gives 2000, and next becomes 2001.
  const std::uint64_t counter = std::max(candidate, held.next);
  held.next = counter + 1;
  return counter;
}

void use_counter_marks(fs::path dir, const Limits& limits) {
  auto& slot = process_marks_slot();
  if (slot) return;  // once per process: blocks already reserved stay valid
  slot = std::make_unique<CounterMarks>(std::move(dir), kCounterMarkBlock, limits);
  // Published only after construction, so a thread that loads the pointer finds a finished object.
  process_marks_pointer().store(slot.get());
}

CounterMarks* process_counter_marks() { return process_marks_pointer().load(); }

}  // namespace zelvo::lan_client
