#pragma once

// The last status counter accepted from each controller, kept across starts:
// without it the first report after every start would be taken whatever its
// counter, so one recorded old report could be played back after each start.
// One file per device and LAN key (a new key starts afresh), named by a digest
// that tells neither, in a folder of the owner's alone.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "lan_client/keys.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

class StatusCounters {
 public:
  explicit StatusCounters(std::filesystem::path dir);

  // The counter kept for the device under `key`; none when there is none yet,
  // or an error when the file cannot be read or is damaged.
  Result<std::optional<std::uint64_t>> load(std::string_view device_id, const Key& key) const;
  // Replaces the kept counter (the folder is made 0700, the file 0600).
  Status save(std::string_view device_id, const Key& key, std::uint64_t counter) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Keeps counters in a StatusCounters folder from a thread of its own, so the
// receiver of the reports never waits for a file write (two fsyncs). Counters
// handed over while a write runs are coalesced: only the latest of each device
// and key is written next. What it gives up: a report accepted after the last
// completed write of its device is not on disk yet, so should the process die
// (a crash, a kill) before that write, that report, and any accepted with it
// since, would be accepted once more after the next start. A process that ends
// normally writes everything first.
class CounterKeeper {
 public:
  using Save = std::function<Status(const StatusCounters& where, std::string_view device_id, const Key& key,
                                    std::uint64_t counter)>;
  using Failed = std::function<void(const std::string& why)>;

  // `save` writes one counter (StatusCounters::save when empty); `failed` is
  // told each failed write, from the keeper's thread.
  CounterKeeper(StatusCounters where, Failed failed, Save save = {});
  // Writes what is still waiting, then ends its thread.
  ~CounterKeeper();
  CounterKeeper(const CounterKeeper&) = delete;
  CounterKeeper& operator=(const CounterKeeper&) = delete;

  // Hands a counter over to be written; never waits for a write.
  void keep(const std::string& device_id, const Key& key, std::uint64_t counter);
  // The counter kept for the device: the one still waiting to be written if
  // any (the newest), else the file's.
  Result<std::optional<std::uint64_t>> load(const std::string& device_id, const Key& key) const;
  // Waits until everything handed over so far is written.
  void flush();

  const StatusCounters& where() const { return where_; }

 private:
  void run();

  const StatusCounters where_;
  const Failed failed_;
  const Save save_;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::condition_variable written_;
  std::map<std::pair<std::string, Key>, std::uint64_t> waiting_;
  std::map<std::pair<std::string, Key>, std::uint64_t> being_written_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelvo::lan_client
