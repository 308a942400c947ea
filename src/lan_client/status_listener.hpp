#pragma once

// The status listener: sealed status reports from controllers arrive as UDP
// datagrams; each is opened with the key of the controller bound to its
// sender's address (or, failing that, by trying the other registered keys),
// checked against replays and handed to the front end as the event "lan-status"
// {deviceId, payload: the report's text}. Only a report that passes the replay
// check may move an address to another controller, so a copied datagram sent
// from someone else's address cannot silence that controller.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan_client/limits.hpp"
#include "lan_client/status_counters.hpp"
#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::lan_client {

inline constexpr std::string_view kLanStatusEvent = "lan-status";
// {deviceId, reason: "replay"}: the device's reports are refused, once per run of refusals.
inline constexpr std::string_view kLanStatusRefusedEvent = "lan-status-refused";
// Datagrams longer than this arrive cut (and then never open).
inline constexpr std::size_t kStatusBufferSize = 4096;

// One controller the listener should hear: the front end's device id, the
// address it knows the controller by, and its LAN key as padded base64.
struct StatusPeerArg {
  std::string device_id;
  std::string ip;
  std::string key_b64;
};

class StatusListener {
 public:
  struct Options {
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = STATUS_LISTEN_PORT;
    Limits limits = {};
    // How many addresses' "no key opens it" warnings are remembered at once.
    std::size_t address_warnings = 256;
    // Anyone on the network can send from ever new addresses: of those
    // warnings, at most this many are written per window, the rest counted
    // and the count told with the next one written.
    std::size_t address_warning_burst = 10;
    std::chrono::steady_clock::duration address_warning_window = std::chrono::minutes(1);
    // How a kept counter is written (for tests); StatusCounters::save when empty.
    CounterKeeper::Save save_counter{};
  };

  StatusListener() : StatusListener(Options{}) {}
  explicit StatusListener(Options options);
  ~StatusListener();
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

  // The command: replaces the registry with `peers` (bad keys skipped, of two
  // peers on one address the later bound to it, both keys kept), forgets the
  // replay history and warnings of devices no longer registered, and on the first call whose bind succeeds
  // starts receiving on the calling coroutine's executor. Answers null, or
  // "UDP :{port} bind failed: {e}" (the registry is replaced all the same).
  // Events go to `app`.
  asio::awaitable<Result<nlohmann::json>> listen(platform::shell::AppHandlePtr app, std::vector<StatusPeerArg> peers);

  // Keeps each device's last accepted counter in `dir` from now on, and takes
  // the replay rule from it for a device this listener has not heard yet (after
  // a start, or once the device left the registry and came back). Without it
  // such a device's first report is accepted whatever its counter. The files
  // are written off the receive loop (see CounterKeeper for what that gives up).
  void keep_counters_in(std::filesystem::path dir);
  // Waits until every counter accepted so far is written.
  void flush_kept_counters();

  // The bound port once receiving has started (useful with port 0).
  std::optional<std::uint16_t> local_port() const;

  // Datagrams taken and dealt with so far, whatever became of them.
  std::uint64_t datagrams_handled() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's listener on 0.0.0.0:5888.
StatusListener& process_status_listener();

// lan_status_listen on the process's listener.
asio::awaitable<Result<nlohmann::json>> lan_status_listen(platform::shell::AppHandlePtr app,
                                                          std::vector<StatusPeerArg> peers);

}  // namespace zelvo::lan_client
