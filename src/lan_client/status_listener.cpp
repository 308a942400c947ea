/*
 * Turns sealed UDP datagrams into front-end events. A call to listen replaces the registry and,
 * once a bind succeeds, spawns receive_loop, which passes one datagram at a time to
 * State::receive. There the frame is opened with a registered key, its counter is compared with
 * the last accepted one, and then the address binding is corrected and the text emitted. The loop
 * and the StatusListener share one State, whose mutexes let the registry be replaced while
 * datagrams are being handled. Accepted counters also go to a CounterKeeper once keep_counters_in
 * has set one.
 */
#include "lan_client/status_listener.hpp"

#include "platform/encoding/utf8.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fcntl.h>

#include "lan_client/frame.hpp"
#include "lan_client/internal.hpp"
#include "lan_client/keys.hpp"
#include "lan_client/status_state.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/timeout.hpp"

namespace zelvo::lan_client {

namespace {

namespace log = platform::log;
using asio::ip::udp;
using Json = nlohmann::json;
// Completes an awaited operation with its error as a value, so the receive loop can branch on it
// instead of catching an exception.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kTag = "lan-status";

}  // namespace

// Two limits apply in turn: an address still remembered gets no second line, and a new one must
// fit the rate of the whole. With the defaults, the eleventh new address within a minute is
// counted instead of written, and the first line after that minute ends with "1 more such
// warning(s) held back".
std::optional<std::string> StatusListener::State::address_warning(const std::string& ip) {
  std::lock_guard lock(warned_mutex);
  if (std::find(warned_addresses.begin(), warned_addresses.end(), ip) != warned_addresses.end()) return std::nullopt;
  if (options.address_warnings != 0) {
    // The oldest address makes room, so it may be warned about again. The address is remembered
    // even when its line is held back below.
    if (warned_addresses.size() >= options.address_warnings) warned_addresses.pop_front();
    warned_addresses.push_back(ip);
  }
  const auto now = std::chrono::steady_clock::now();
  // A window begins with the first line written in it, not at fixed times.
  if (warnings_in_window == 0 || now - warning_window_start >= options.address_warning_window) {
    warning_window_start = now;
    warnings_in_window = 0;
  }
  if (warnings_in_window >= options.address_warning_burst) {
    ++warnings_held_back;
    return std::nullopt;
  }
  ++warnings_in_window;
  std::string text = ip + " frame dropped: no registered key opens it (stale LAN key for this device?)";
  if (warnings_held_back != 0) {
    text += "; " + std::to_string(warnings_held_back) + " more such warning(s) held back before this one";
    warnings_held_back = 0;
  }
  return text;
}

void StatusListener::State::clear_address_warning(const std::string& ip) {
  std::lock_guard lock(warned_mutex);
  std::erase(warned_addresses, ip);
}

// Copies the pointer under the lock and reads through the copy, so counters_mutex is free during a
// file read and the keeper stays alive if keep_counters_in replaces it meanwhile.
std::optional<std::uint64_t> StatusListener::State::kept_counter(const std::string& device_id, const Key& key) {
  std::shared_ptr<CounterKeeper> keeper;
  {
    std::lock_guard lock(counters_mutex);
    keeper = counters;
  }
  if (!keeper) return std::nullopt;
  auto kept = keeper->load(device_id, key);
  if (!kept) {
    // A damaged file says nothing: the device's reports are taken as if none was kept.
    log::err(kTag, "kept counter of " + device_id + " unreadable: " + kept.error());
    return std::nullopt;
  }
  return *kept;
}

void StatusListener::State::keep_counter(const std::string& device_id, const Key& key, std::uint64_t counter) {
  std::shared_ptr<CounterKeeper> keeper;
  {
    std::lock_guard lock(counters_mutex);
    keeper = counters;
  }
  if (keeper) keeper->keep(device_id, key, counter);
}

// The pointer leads into `devices`, which listen clears and refills, so it must not be used once
// peers_mutex is released; receive copies the Peer for that reason.
const StatusListener::State::Peer* StatusListener::State::device(const std::string& device_id) const {
  for (const auto& peer : devices) {
    if (peer.device_id == device_id) return &peer;
  }
  return nullptr;
}

void StatusListener::State::receive(const platform::shell::AppHandlePtr& app, const std::string& ip, ByteView frame) {
  std::optional<Peer> bound;
  {
    std::lock_guard lock(peers_mutex);
    if (auto it = bindings.find(ip); it != bindings.end()) {
      if (const Peer* peer = device(it->second)) bound = *peer;
    }
  }

  std::optional<std::string> opener;
  Key opener_key{};
  Bytes plaintext;
  // The key bound to the address goes first, so a controller at its known address costs one
  // attempt at opening.
  if (bound) {
    if (auto opened = open(bound->key, frame)) {
      opener = bound->device_id;
      opener_key = bound->key;
      plaintext = std::move(*opened);
    }
  }
  if (!opener) {
    // Copied so that peers_mutex is not held while key after key is tried. The bound device is
    // left out, its key having failed already.
    std::vector<Peer> others;
    {
      std::lock_guard lock(peers_mutex);
      for (const auto& peer : devices)
        if (!bound || peer.device_id != bound->device_id) others.push_back(peer);
    }
    for (const auto& peer : others) {
      if (auto opened = open(peer.key, frame)) {
        opener = peer.device_id;
        opener_key = peer.key;
        plaintext = std::move(*opened);
        break;
      }
    }
  }
  if (!opener) {
    if (auto warning = address_warning(ip)) log::err(kTag, *warning);
    return;
  }

  // The replay check comes before anything the frame could change: a copy of
  // an old report proves nothing about who sent it or from where.
  // A device not heard since the start is held to the counter kept from before.
  const std::uint64_t counter = frame_counter(frame);
  {
    // Held from the lookup to the store below, so that two copies of one report could not both
    // pass. A refusal unlocks early, before logging and emitting.
    std::unique_lock lock(seen_mutex);
    auto it = seen.find(*opener);
    if (it == seen.end()) {
      // The kept counter is put into `seen`, so later reports are compared in memory without
      // another load. The key is passed because counters are kept per device and key.
      if (auto kept = kept_counter(*opener, opener_key)) it = seen.emplace(*opener, *kept).first;
    }
    // An equal counter is a replay too: after 41, another 41 is refused, while 42 or 50 passes,
    // since lost datagrams may leave gaps.
    if (it != seen.end() && counter <= it->second) {
      // Copied because `it` may be invalid after the unlock, when listen can erase the entry.
      const std::uint64_t last = it->second;
      const bool first = warn_once(*opener);
      lock.unlock();
      if (first) {
        log::err(kTag, *opener + " (" + ip + ") frame rejected as replay (counter " + std::to_string(counter) +
                           " <= " + std::to_string(last) +
                           "); ignoring further rejections from this device until one is accepted");
        // Said once, as the warning: a controller whose counter went back (its
        // clock reset) is refused until it has a new key, and the page says so.
        if (app) {
          Json event = Json::object();
          event["deviceId"] = *opener;
          event["reason"] = "replay";
          (void)app->emit(kLanStatusRefusedEvent, event);
        }
      }
      return;
    }
    // Stored before the text is checked, so a report that turns out not to be UTF-8 still uses up
    // its counter.
    seen[*opener] = counter;
  }
  keep_counter(*opener, opener_key, counter);
  // Ends the run of refusals: the next replay from this device is logged and emitted again.
  clear_warning(*opener);
  clear_address_warning(ip);

  // Reached with an unknown address or one bound to another device. Moving the binding makes the
  // opener's key the first one tried for the next datagram from here.
  if (!bound || bound->device_id != *opener) {
    bool corrected = false;
    {
      std::lock_guard lock(peers_mutex);
      // Not when the registry was replaced meanwhile and the device left it.
      if (device(*opener) != nullptr) {
        bindings[ip] = *opener;
        corrected = true;
      }
    }
    if (corrected) {
      log::err(kTag, ip + " is " + *opener + ", not " + (bound ? bound->device_id : "<unregistered>") +
                         " \u2014 binding corrected");
    }
  }

  // nlohmann::json throws by default when it serialises a string that is not UTF-8, so such a
  // payload must not reach the event.
  if (!platform::encoding::is_valid_utf8(plaintext)) {
    log::err(kTag, ip + " payload was not UTF-8");
    return;
  }
  if (app) {
    Json event = Json::object();
    event["deviceId"] = *opener;
    event["payload"] = std::string(as_text(plaintext));
    (void)app->emit(kLanStatusEvent, event);
  }
}

namespace {

// State, socket and app are taken by value and live in the coroutine's frame, so the loop does not
// depend on the StatusListener that started it.
asio::awaitable<void> receive_loop(std::shared_ptr<StatusListener::State> state, udp::socket socket,
                                   platform::shell::AppHandlePtr app) {
  // One buffer for the life of the listener.
  std::array<std::uint8_t, kStatusBufferSize> buffer;
  udp::endpoint sender;
  for (;;) {
    auto [error, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kTuple);
    if (error == asio::error::operation_aborted) co_return;  // the runtime is going down
    if (error) {
      log::err(kTag, "recv failed: " + error.message());
      // The pause keeps a lasting error from turning the loop into a busy spin.
      co_await platform::runtime::sleep_for(state->options.limits.status_receive_retry);
      continue;
    }
    // The view into the shared buffer is good until the next receive; State::receive finishes with
    // it before returning.
    state->receive(app, sender.address().to_string(), ByteView(buffer.data(), n));
    // Counted after the work, so whoever sees the count rise finds that datagram's effects in
    // place.
    ++state->handled;
  }
}

}  // namespace

StatusListener::StatusListener(Options options) : state_(std::make_shared<State>(std::move(options))) {}

StatusListener::~StatusListener() = default;

std::optional<std::uint16_t> StatusListener::local_port() const {
  std::lock_guard lock(state_->start_mutex);
  if (!state_->started) return std::nullopt;
  return state_->bound_port;
}

std::uint64_t StatusListener::datagrams_handled() const { return state_->handled.load(); }

void StatusListener::keep_counters_in(std::filesystem::path dir) {
  // The keeper's thread reaches only what it is given here, never the state.
  auto logged = std::make_shared<std::atomic<bool>>(false);
  // The flag belongs to this keeper: its first failed write is logged and later ones are silent,
  // until another call here makes a new keeper with a new flag.
  auto failed = [logged, dir](const std::string& why) {
    if (logged->exchange(true)) return;
    log::err(kTag, "cannot keep status counters in " + dir.string() + ": " + why +
                       "; a report recorded earlier is accepted again after the next start");
  };
  auto keeper = std::make_shared<CounterKeeper>(StatusCounters(dir), std::move(failed), state_->options.save_counter);
  // Declared before the lock and therefore destroyed after it is released. The old keeper's
  // destructor writes what is waiting and ends its thread, which would otherwise hold up the
  // receiver on counters_mutex.
  std::shared_ptr<CounterKeeper> replaced;
  std::lock_guard lock(state_->counters_mutex);
  replaced = std::exchange(state_->counters, std::move(keeper));
}

void StatusListener::flush_kept_counters() {
  std::shared_ptr<CounterKeeper> keeper;
  {
    std::lock_guard lock(state_->counters_mutex);
    keeper = state_->counters;
  }
  // Waits without counters_mutex, so reports can still be accepted and handed over during the
  // flush.
  if (keeper) keeper->flush();
}

asio::awaitable<Result<Json>> StatusListener::listen(platform::shell::AppHandlePtr app,
                                                     std::vector<StatusPeerArg> peers) {
  auto& s = *state_;
  {
    // Held for the whole rebuild, so that receive does not find a half-filled registry.
    std::lock_guard peers_lock(s.peers_mutex);
    // A device given a new key counts its reports afresh under it (a controller
    // whose counter went back is refused until it has one).
    std::map<std::string, Key> keys_before;
    for (const auto& peer : s.devices) keys_before.emplace(peer.device_id, peer.key);
    s.devices.clear();
    s.bindings.clear();
    for (const auto& arg : peers) {
      auto key = decode_key(arg.key_b64);
      if (!key) {
        log::err(kTag, "skipping " + arg.device_id + ": bad key (" + key.error() + ")");
        continue;
      }
      // The later peer takes the address. The earlier one keeps its key in `devices` and is still
      // heard, through the search over the other keys.
      if (auto it = s.bindings.find(arg.ip); it != s.bindings.end()) {
        log::err(kTag, it->second + " and " + arg.device_id + " both resolve to " + arg.ip +
                           " \u2014 endpoint cache is stale");
      }
      s.bindings[arg.ip] = arg.device_id;
      auto known = std::find_if(s.devices.begin(), s.devices.end(),
                                [&](const State::Peer& peer) { return peer.device_id == arg.device_id; });
      // A device listed twice keeps one entry with the later key, and both of its addresses point
      // to it.
      if (known != s.devices.end()) {
        known->key = *key;
      } else {
        s.devices.push_back(State::Peer{arg.device_id, *key});
      }
    }
    // The devices whose replay history stays: registered still, with the same key.
    std::set<std::string> registered;
    for (const auto& peer : s.devices) {
      auto before = keys_before.find(peer.device_id);
      // A device whose key changed is left out, so its `seen` entry goes and its next report is
      // compared with what is kept under the new key.
      if (before == keys_before.end() || before->second == peer.key) registered.insert(peer.device_id);
    }
    {
      std::lock_guard seen_lock(s.seen_mutex);
      std::erase_if(s.seen, [&](const auto& entry) { return !registered.contains(entry.first); });
    }
    {
      std::lock_guard warned_lock(s.warned_mutex);
      std::erase_if(s.warned, [&](const std::string& entry) { return !registered.contains(entry); });
      // Forgotten for all addresses, since other keys may now apply; the rate window runs on.
      s.warned_addresses.clear();
    }
  }

  // Awaited before start_mutex is taken, because a mutex must not be held across a suspension.
  auto executor = co_await asio::this_coro::executor;
  std::lock_guard start_lock(s.start_mutex);
  // A later call has replaced the registry and is done; events keep going to the `app` of the call
  // that started the loop.
  if (s.started) co_return Json(nullptr);

  const std::string port_text = std::to_string(s.options.port);
  udp::socket socket(executor);
  std::error_code error;
  const auto address = asio::ip::make_address(s.options.bind_address, error);
  // From here each step runs if the one before left `error` clear, so the single check after the
  // bind reports whichever failed first.
  if (!error) socket.open(address.is_v4() ? udp::v4() : udp::v6(), error);
  // The application replaces itself with a fresh copy after an update and its
  // web view starts processes of its own: neither may inherit the socket, or the
  // port stays taken by a socket nobody reads and the copy's listener finds it
  // in use.
  if (!error) {
    if (const int flags = ::fcntl(socket.native_handle(), F_GETFD); flags >= 0) {
      ::fcntl(socket.native_handle(), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (!error) socket.bind(udp::endpoint(address, s.options.port), error);
  // `started` is still false here, so the next call tries the bind again.
  if (error) co_return fail("UDP :" + port_text + " bind failed: " + error.message());

  s.started = true;
  // Asked of the socket, because with port 0 the system picks the number.
  s.bound_port = socket.local_endpoint(error).port();
  asio::co_spawn(executor, receive_loop(state_, std::move(socket), std::move(app)), [](std::exception_ptr) {});
  co_return Json(nullptr);
}

StatusListener& process_status_listener() {
  static StatusListener listener;
  return listener;
}

asio::awaitable<Result<Json>> lan_status_listen(platform::shell::AppHandlePtr app, std::vector<StatusPeerArg> peers) {
  co_return co_await process_status_listener().listen(std::move(app), std::move(peers));
}

}  // namespace zelvo::lan_client
