/*
 * Keeps the last status counter per device and key on disk, one small file each, and moves the
 * writing to a background thread. A new counter goes into a waiting map; the thread swaps that map
 * out under the mutex, writes the batch without it, then clears the batch. Loads look in both maps
 * before the disk, so they see a counter that is not written yet.
 */
#include "lan_client/status_counters.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "lan_client/number_files.hpp"
#include "platform/files/replace_file.hpp"

namespace zelvo::lan_client {
namespace {

namespace fs = std::filesystem;

// Both device and key go into the hash, so a device given a new key starts with a file of its own.
Result<std::string> file_name(std::string_view device_id, const Key& key) {
  return internal::file_name_for("zelvo lan status counter", {as_bytes(device_id), ByteView(key.data(), key.size())});
}

}  // namespace

StatusCounters::StatusCounters(fs::path dir) : dir_(std::move(dir)) {}

Result<std::optional<std::uint64_t>> StatusCounters::load(std::string_view device_id, const Key& key) const {
  auto name = file_name(device_id, key);
  if (!name) return fail(std::move(name.error()));
  return internal::read_number_file(dir_ / *name);
}

Status StatusCounters::save(std::string_view device_id, const Key& key, std::uint64_t counter) const {
  auto name = file_name(device_id, key);
  if (!name) return fail(std::move(name.error()));
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fail("cannot make " + dir_.string() + ": " + ec.message());
  ::chmod(dir_.c_str(), 0700);
  // The decimal number and line feed are the form read_number_file accepts.
  const std::string text = std::to_string(counter) + "\n";
  return platform::files::replace_file(dir_ / *name, as_bytes(text), {.mode = 0600});
}

// Without a save function, the counters go to StatusCounters::save. Members are initialised in
// declaration order, so thread_ has to be declared after everything run() uses.
CounterKeeper::CounterKeeper(StatusCounters where, Failed failed, Save save)
    : where_(std::move(where)),
      failed_(std::move(failed)),
      save_(save ? std::move(save)
                 : Save([](const StatusCounters& at, std::string_view device_id, const Key& key,
                           std::uint64_t counter) { return at.save(device_id, key, counter); })),
      thread_([this] { run(); }) {}

CounterKeeper::~CounterKeeper() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the worker cannot miss it between testing its condition and going to
    // sleep. The join then lasts until the waiting counters have been tried.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CounterKeeper::keep(const std::string& device_id, const Key& key, std::uint64_t counter) {
  {
    std::lock_guard lock(mutex_);
    // A newer counter replaces one still waiting: 7 and then 9 before the worker wakes leads to a
    // single write of 9.
    waiting_[{device_id, key}] = counter;
  }
  wake_.notify_one();
}

Result<std::optional<std::uint64_t>> CounterKeeper::load(const std::string& device_id, const Key& key) const {
  {
    std::lock_guard lock(mutex_);
    const std::pair<std::string, Key> which{device_id, key};
    // The waiting map comes first because its entry is newer than one for the same key in the
    // batch being written.
    if (auto it = waiting_.find(which); it != waiting_.end()) return std::optional<std::uint64_t>(it->second);
    if (auto it = being_written_.find(which); it != being_written_.end()) return std::optional<std::uint64_t>(it->second);
  }
  return where_.load(device_id, key);
}

void CounterKeeper::flush() {
  std::unique_lock lock(mutex_);
  // A counter whose save failed also leaves the batch, so returning here means each was tried, not
  // that each is on disk.
  written_.wait(lock, [&] { return waiting_.empty() && being_written_.empty(); });
}

void CounterKeeper::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and everything written
    // The batch was cleared at the end of the last round, so the swap leaves waiting_ empty for
    // new counters.
    being_written_.swap(waiting_);
    lock.unlock();
    // Read without the mutex, as only this thread changes the batch and others just look at it; a
    // slow disk thus holds up neither keep nor load. A failed save is reported from this thread
    // and not tried again.
    for (const auto& [which, counter] : being_written_) {
      if (auto saved = save_(where_, which.first, which.second, counter); !saved && failed_) failed_(saved.error());
    }
    lock.lock();
    being_written_.clear();
    // Counters that arrived during the writes need another round first, so flush is not woken yet.
    if (waiting_.empty()) written_.notify_all();
  }
}

}  // namespace zelvo::lan_client
