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

#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/files/replace_file.hpp"

namespace zelvo::lan_client {
namespace {

namespace fs = std::filesystem;

// The mark's file name: derived from the key, and telling nothing about it.
Result<std::string> mark_name(const Key& key) {
  Bytes input;
  const std::string_view label = "zelvo lan counter mark";
  input.insert(input.end(), label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), key.begin(), key.end());
  auto digest = platform::crypto::sha256(input);
  if (!digest) return fail(std::move(digest.error()));
  return platform::encoding::hex_encode(ByteView(digest->data(), 16));
}

// Holds an exclusive lock on `path` (created owner-only) while alive.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    int r;
    do {
      r = ::flock(fd_, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    locked_ = r == 0;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// The mark's value; 0 when there is none yet.
Result<std::uint64_t> read_mark(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::uint64_t{0};
    return fail("cannot read " + path.string());
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || (end != s.data() + s.size() && *end != '\n')) return fail(path.string() + " is damaged");
  return value;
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

CounterMarks::CounterMarks(fs::path dir, std::uint64_t block) : dir_(std::move(dir)), block_(block == 0 ? 1 : block) {}

Result<CounterMarks::Block> CounterMarks::reserve(const std::string& name, std::uint64_t from) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fail("cannot make " + dir_.string() + ": " + ec.message());
  ::chmod(dir_.c_str(), 0700);
  FileLock lock(dir_ / (name + ".lock"));
  if (!lock.locked()) return fail("cannot lock the counter mark in " + dir_.string() + ": " + std::strerror(errno));
  const fs::path mark = dir_ / name;
  auto seen = read_mark(mark);
  if (!seen) return fail(std::move(seen.error()));
  const std::uint64_t start = std::max(from, *seen);
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end = start > kTop - block_ ? kTop : start + block_;
  const std::string text = std::to_string(end) + "\n";
  if (auto written = platform::files::replace_file(mark, as_bytes(text), {.mode = 0600}); !written) {
    return fail(std::move(written.error()));
  }
  return Block{start, end};
}

Result<std::uint64_t> CounterMarks::take(const Key& key, std::uint64_t wanted) {
  auto name = mark_name(key);
  if (!name) return fail(std::move(name.error()));
  std::lock_guard lock(mutex_);
  Block& held = blocks_[*name];
  const std::uint64_t candidate = std::max(wanted, held.next);
  if (candidate >= held.end) {
    auto fresh = reserve(*name, candidate);
    if (!fresh) return fail(std::move(fresh.error()));
    held = *fresh;
  }
  const std::uint64_t counter = std::max(candidate, held.next);
  held.next = counter + 1;
  return counter;
}

void use_counter_marks(fs::path dir) {
  auto& slot = process_marks_slot();
  if (slot) return;  // once per process: blocks already reserved stay valid
  slot = std::make_unique<CounterMarks>(std::move(dir));
  process_marks_pointer().store(slot.get());
}

CounterMarks* process_counter_marks() { return process_marks_pointer().load(); }

}  // namespace zelvo::lan_client
