#pragma once

// Held outputs over UDP: one sealed datagram {"o":output,"s":1|0} per switch,
// and while an output is on, the same "on" datagram again every heartbeat period
// until the next call for that controller address and output, or until the
// page that switched it on has gone (then one "off" goes out at once).

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan_client/keys.hpp"
#include "lan_client/limits.hpp"
#include "platform/common/result.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace zelvo::lan_client {

// The plaintext of one datagram: {"o":"<output>","s":1} or …"s":0}.
std::string live_output_payload(std::string_view output, bool on);

// Seals the payload with a fresh counter and sends it as one datagram to
// ip:port from a fresh socket bound to `bind_address` port 0. Fails with the
// seal's text, "UDP bind: {e}", "UDP connect {ip}:{port}: {e}" or "UDP send: {e}".
asio::awaitable<Status> send_udp_frame(std::string ip, std::uint16_t port, Key key, std::string output, bool on,
                                       std::string bind_address = "0.0.0.0");

// The page whose call switched an output on: a view and its document's
// generation. Nobody holds an output whose page has gone.
struct HeartbeatOwner {
  std::uint64_t view = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const HeartbeatOwner&, const HeartbeatOwner&) = default;
};

// Told a call's result while the call still holds its key's turn: answers
// handed on from here reach the page in the order the calls took the turn,
// which is the order their datagrams left.
using LiveOutputAnswered = std::function<void(const Result<nlohmann::json>&)>;

// The heartbeats by "{ip}|{output}". At most one runs per key; a later call for
// a key stops the one before it. Calls for one key are taken one at a time, so
// the call that finishes last decides whether a heartbeat runs.
class Heartbeats {
 public:
  struct Options {
    std::string bind_address = "0.0.0.0";
  };

  Heartbeats() : Heartbeats(Options{}) {}
  explicit Heartbeats(Options options) : options_(std::move(options)), settling_(std::make_shared<Settling>()) {}

  // The command: switches `output` of ip:udpPort (absent: 5885) on or off.
  // Answers null. A bad key fails before anything is stopped or sent; a failed
  // first datagram fails after the key's old heartbeat was stopped.
  // The heartbeat an "on" starts belongs to `owner`, when given. `answered`,
  // when given, is told the result once, before the next call of the key runs.
  asio::awaitable<Result<nlohmann::json>> switch_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                                        std::string key_b64, std::string output, bool state,
                                                        Limits limits = {},
                                                        std::optional<HeartbeatOwner> owner = std::nullopt,
                                                        LiveOutputAnswered answered = {});

  // The pages of `view` up to generation `through` have gone: each heartbeat
  // one of them started sends its "off" at once and stops (unless a newer call
  // for its key came first), and an "on" of such a page still under way is
  // followed by its "off" the same way. Never waits.
  void release_pages(std::uint64_t view, std::uint64_t through);
  // The application is ending: every held output goes off at once, whoever
  // held it, and an "on" still under way is followed by its "off".
  void release_all();

  // Waits, on a thread that is none of the runtime's, until the offs of
  // released pages and the calls under way have gone out, or `limit` passed;
  // true when nothing was left. The process may end after it.
  bool settle(Duration limit);

  // Whether a heartbeat is registered and still running for "{ip}|{output}".
  bool running(std::string_view ip, std::string_view output);

  // Stops every heartbeat (for tests and shutdown); each ends at its next tick.
  void stop_all();

  struct Beat;
  struct Slot {
    platform::runtime::AsyncMutex turn;  // one call of this key at a time
    std::shared_ptr<Beat> beat;          // guarded by Heartbeats::mutex_
  };
  // The sends still under way (calls and offs), for settle.
  struct Settling {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t under_way = 0;
  };

 private:
  std::shared_ptr<Slot> slot_for(const std::string& key);
  struct Released {
    std::shared_ptr<Slot> slot;
    std::shared_ptr<Beat> beat;
  };
  // Under mutex_: marks every beat `gone` picks, once, for send_offs.
  std::vector<Released> release_where(const std::function<bool(const Beat&)>& gone);
  // Not under mutex_: each one's "off" in its key's turn.
  void send_offs(std::vector<Released> gone);

  Options options_;
  std::shared_ptr<Settling> settling_;
  std::mutex mutex_;  // held only to look up or change one entry
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
  std::unordered_map<std::uint64_t, std::uint64_t> released_through_;  // view -> last generation gone
  bool everything_released_ = false;
};

// The process's heartbeats.
Heartbeats& process_heartbeats();

// lan_live_output on the process's heartbeats.
asio::awaitable<Result<nlohmann::json>> lan_live_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                                        std::string key_b64, std::string output, bool state,
                                                        Limits limits = {},
                                                        std::optional<HeartbeatOwner> owner = std::nullopt,
                                                        LiveOutputAnswered answered = {});

}  // namespace zelvo::lan_client
