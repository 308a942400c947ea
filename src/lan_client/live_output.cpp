#include "lan_client/live_output.hpp"

#include <asio/detached.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "lan_client/frame.hpp"
#include "platform/json/json.hpp"

namespace zelvo::lan_client {

struct Heartbeats::Beat {
  std::optional<HeartbeatOwner> owner;  // set before the beat is shared
  std::atomic<bool> stopped{false};
  std::atomic<bool> released{false};  // its page has gone: the next tick sends "off"
  std::atomic<bool> ended{false};
};

namespace {

using asio::ip::udp;
using Json = nlohmann::json;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<std::error_code> connect_udp(udp::socket& socket, const std::string& ip, std::uint16_t port,
                                             std::string& why) {
  std::error_code error;
  const auto address = asio::ip::make_address(ip, error);
  if (!error) {
    socket.connect(udp::endpoint(address, port), error);
    if (error) why = error.message();
    co_return error;
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(ip, std::to_string(port), kTuple);
  if (resolve_error) {
    why = resolve_error.message();
    co_return resolve_error;
  }
  if (results.empty()) {
    why = "could not resolve to any address";
    co_return asio::error::host_not_found;
  }
  for (const auto& entry : results) {
    error.clear();
    socket.connect(entry.endpoint(), error);
    if (!error) co_return error;
  }
  why = error.message();
  co_return error;
}

// Resends `on` every period from the task's start until stopped or a send fails.
// Each resend takes the key's turn, like a call does: a call's "off" then never
// goes out between a resend's counter and its datagram (the device would refuse
// the older counter and keep the output on), and no "on" follows the "off".
// Released, it sends "off" in the same turn and ends: the output was held for
// a page that has gone, and nothing would ever switch it off.
asio::awaitable<void> heartbeat(std::shared_ptr<Heartbeats::Beat> beat, std::shared_ptr<platform::runtime::AsyncMutex> turn,
                                std::string ip, std::uint16_t port, Key key, std::string output, Duration period,
                                std::string bind_address) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A fixed grid from the start: the first tick is now and stands for the
  // command's own datagram; a tick missed during a slow send comes at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    timer.expires_at(next);
    auto [error] = co_await timer.async_wait(kTuple);
    if (error || beat->stopped) break;
    auto held = co_await turn->lock();
    if (beat->stopped) break;
    const bool released = beat->released;
    auto sent = co_await send_udp_frame(ip, port, key, output, !released, bind_address);
    if (!sent || released) break;  // silently: the next call for this key starts afresh
  }
  beat->ended = true;
}

}  // namespace

std::string live_output_payload(std::string_view output, bool on) {
  platform::json::Record payload;
  payload["o"] = output;
  payload["s"] = on ? 1 : 0;
  return platform::json::dump_record(payload);
}

asio::awaitable<Status> send_udp_frame(std::string ip, std::uint16_t port, Key key, std::string output, bool on,
                                       std::string bind_address) {
  udp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  const auto local = asio::ip::make_address(bind_address, error);
  if (!error) socket.open(local.is_v4() ? udp::v4() : udp::v6(), error);
  if (!error) socket.bind(udp::endpoint(local, 0), error);
  if (error) co_return fail("UDP bind: " + error.message());

  std::string why;
  if (co_await connect_udp(socket, ip, port, why))
    co_return fail("UDP connect " + ip + ":" + std::to_string(port) + ": " + why);

  // A controller refuses a datagram whose counter is not above the last one it
  // took, whichever output it names: sealed here and sent at once under one
  // lock, the datagrams of every output leave in the order of their counters,
  // so a heartbeat of one output sealed after another output's "off" can never
  // overtake it and have the "off" refused.
  static std::mutex wire;
  std::lock_guard in_order(wire);
  const std::string payload = live_output_payload(output, on);
  auto frame = seal(key, as_bytes(payload));
  if (!frame) co_return fail(std::move(frame.error()));
  socket.send(asio::buffer(*frame), 0, error);
  if (error) co_return fail("UDP send: " + error.message());
  co_return Status{};
}

std::shared_ptr<Heartbeats::Slot> Heartbeats::slot_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

asio::awaitable<Result<Json>> Heartbeats::switch_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                                        std::string key_b64, std::string output, bool state,
                                                        Limits limits, std::optional<HeartbeatOwner> owner) {
  auto key = decode_key(key_b64);
  if (!key) co_return fail(std::move(key.error()));
  const std::uint16_t port = udp_port.value_or(DEFAULT_UDP_PORT);
  auto slot = slot_for(ip + "|" + output);

  // Overlapping calls for one key queue here, so an "off" can never be overtaken
  // by an earlier "on" that registers its heartbeat afterwards.
  auto turn = co_await slot->turn.lock();
  {
    std::lock_guard lock(mutex_);
    if (auto old = std::exchange(slot->beat, nullptr)) old->stopped = true;
  }

  auto sent = co_await send_udp_frame(ip, port, *key, output, state, options_.bind_address);
  if (!sent) co_return fail(std::move(sent.error()));

  if (state) {
    auto beat = std::make_shared<Beat>();
    beat->owner = owner;
    {
      // Registered and checked against the pages gone in one step: a release
      // either finds this beat or is found by it.
      std::lock_guard lock(mutex_);
      if (owner) {
        auto gone = released_through_.find(owner->view);
        if (gone != released_through_.end() && owner->generation <= gone->second) beat->released = true;
      }
      if (auto old = std::exchange(slot->beat, beat)) old->stopped = true;
    }
    asio::co_spawn(co_await asio::this_coro::executor,
                   heartbeat(beat, std::shared_ptr<platform::runtime::AsyncMutex>(slot, &slot->turn), ip, port,
                             *key, output, limits.heartbeat_period, options_.bind_address),
                   [](std::exception_ptr) {});
  }
  co_return Json(nullptr);
}

bool Heartbeats::running(std::string_view ip, std::string_view output) {
  std::string key(ip);
  key += '|';
  key += output;
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  return it != slots_.end() && it->second->beat && !it->second->beat->ended && !it->second->beat->stopped;
}

void Heartbeats::release_pages(std::uint64_t view, std::uint64_t through) {
  std::lock_guard lock(mutex_);
  auto& gone = released_through_[view];
  gone = std::max(gone, through);
  for (auto& [key, slot] : slots_) {
    const auto& beat = slot->beat;
    if (beat && beat->owner && beat->owner->view == view && beat->owner->generation <= through) beat->released = true;
  }
}

void Heartbeats::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [key, slot] : slots_) {
    if (auto old = std::exchange(slot->beat, nullptr)) old->stopped = true;
  }
}

Heartbeats& process_heartbeats() {
  static Heartbeats heartbeats;
  return heartbeats;
}

asio::awaitable<Result<nlohmann::json>> lan_live_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                                        std::string key_b64, std::string output, bool state,
                                                        Limits limits, std::optional<HeartbeatOwner> owner) {
  co_return co_await process_heartbeats().switch_output(std::move(ip), udp_port, std::move(key_b64),
                                                        std::move(output), state, limits, owner);
}

}  // namespace zelvo::lan_client
