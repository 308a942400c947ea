#pragma once

// What the status listener keeps between datagrams: the registry of controllers
// it hears, the replay history, and the warnings already given. For this
// module's sources and the status reports' fuzz target.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "lan_client/keys.hpp"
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

  // Lock order: peers, then seen, then warned (the command nests peers → seen and
  // peers → warned; the receiver nests seen → warned). None is held across a wait.
  std::mutex peers_mutex;
  std::map<std::string, Peer> peers;  // by address text
  std::mutex seen_mutex;
  std::unordered_map<std::string, std::uint64_t> seen;  // device id → last accepted counter
  std::mutex warned_mutex;
  std::set<std::string> warned;  // device ids (replays) and "auth:{ip}" (unopenable)

  std::atomic<std::uint64_t> handled{0};

  std::mutex start_mutex;
  bool started = false;
  std::uint16_t bound_port = 0;

  bool warn_once(const std::string& entry) {
    std::lock_guard lock(warned_mutex);
    return warned.insert(entry).second;
  }
  void clear_warning(const std::string& entry) {
    std::lock_guard lock(warned_mutex);
    warned.erase(entry);
  }

  // One datagram from `ip`: opened, checked against replays and, when it is a
  // new report of UTF-8 text, emitted to `app` (if any) as kLanStatusEvent.
  void receive(const platform::shell::AppHandlePtr& app, const std::string& ip, ByteView frame);
};

}  // namespace zelvo::lan_client
