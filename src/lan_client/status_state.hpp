#pragma once

// What the status listener keeps between datagrams: the registry of controllers
// it hears, the replay history, and the warnings already given. For this
// module's sources and the status reports' fuzz target.

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lan_client/keys.hpp"
#include "lan_client/status_counters.hpp"
#include "lan_client/status_listener.hpp"
#include "platform/common/bytes.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::lan_client {

struct StatusListener::State {
  struct Peer {
    std::string device_id;
    Key key;
  };

  explicit State(Options o) : options(std::move(o)) {}

  const Options options;

  // Lock order: peers, then seen, then warned, then counters (the command nests
  // peers → seen and peers → warned; the receiver nests seen → warned and
  // seen → counters). None is held across a wait.
  std::mutex peers_mutex;
  // Keys belong to devices, in the order they were registered; an address only
  // points at one. Re-pointing an address never loses a device's key.
  std::vector<Peer> devices;
  std::map<std::string, std::string> bindings;  // address text → device id
  std::mutex seen_mutex;
  std::unordered_map<std::string, std::uint64_t> seen;  // device id → last accepted counter
  std::mutex warned_mutex;
  std::set<std::string> warned;  // device ids whose replays were reported
  // Addresses whose unopenable datagrams were reported, oldest first; anyone
  // on the network can send from new addresses, so it holds at most
  // options.address_warnings of them.
  std::deque<std::string> warned_addresses;
  // The rate of those warnings as a whole: when the current window began, the
  // lines written in it, and the warnings held back since the last line.
  std::chrono::steady_clock::time_point warning_window_start{};
  std::size_t warnings_in_window = 0;
  std::uint64_t warnings_held_back = 0;

  std::atomic<std::uint64_t> handled{0};

  // Where accepted counters are kept across starts, written off the receive
  // loop; none: in memory only.
  std::mutex counters_mutex;
  std::shared_ptr<CounterKeeper> counters;
  // The kept counter of a device not in `seen`; none when nothing is kept.
  std::optional<std::uint64_t> kept_counter(const std::string& device_id, const Key& key);
  void keep_counter(const std::string& device_id, const Key& key, std::uint64_t counter);

  std::mutex start_mutex;
  bool started = false;
  std::uint16_t bound_port = 0;

  bool warn_once(const std::string& device_id) {
    std::lock_guard lock(warned_mutex);
    return warned.insert(device_id).second;
  }
  void clear_warning(const std::string& device_id) {
    std::lock_guard lock(warned_mutex);
    warned.erase(device_id);
  }
  // The "no key opens it" line for a datagram from `ip`, when one is due: once
  // per address until a frame from it opens, within the rate of the whole.
  std::optional<std::string> address_warning(const std::string& ip);
  void clear_address_warning(const std::string& ip);

  // The device registered under `device_id`, if it still is; under peers_mutex.
  const Peer* device(const std::string& device_id) const;

  // One datagram from `ip`: opened, checked against replays and, when it is a
  // new report of UTF-8 text, emitted to `app` (if any) as kLanStatusEvent.
  void receive(const platform::shell::AppHandlePtr& app, const std::string& ip, ByteView frame);
};

}  // namespace zelvo::lan_client
