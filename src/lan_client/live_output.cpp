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
#include <utility>
#include <vector>

#include "lan_client/frame.hpp"
#include "lan_client/sealing.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/timeout.hpp"

namespace zelvo::lan_client {

struct Heartbeats::Beat {
  // Set before the beat is shared.
  std::optional<HeartbeatOwner> owner;
  asio::any_io_executor executor;
  std::string ip;
  std::uint16_t port = 0;
  Key key{};
  std::string output;
  std::string bind_address;

  std::atomic<bool> stopped{false};
  bool released = false;  // its page has gone and its off is on its way; guarded by Heartbeats::mutex_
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

// One send counted as under way until it ends (or its frame is destroyed
// with a stopped runtime).
class UnderWay {
 public:
  explicit UnderWay(std::shared_ptr<Heartbeats::Settling> settling) : settling_(std::move(settling)) {
    std::lock_guard lock(settling_->mutex);
    ++settling_->under_way;
  }
  UnderWay(UnderWay&& other) noexcept : settling_(std::move(other.settling_)) {}
  ~UnderWay() {
    if (!settling_) return;
    std::lock_guard lock(settling_->mutex);
    if (--settling_->under_way == 0) settling_->idle.notify_all();
  }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;
  UnderWay& operator=(UnderWay&&) = delete;

 private:
  std::shared_ptr<Heartbeats::Settling> settling_;
};

using Turn = std::shared_ptr<platform::runtime::AsyncMutex>;

// Resends "on" every period from the task's start until stopped or a send fails.
// Each resend takes the key's turn, like a call does: a call's "off" then never
// goes out between a resend's counter and its datagram (the device would refuse
// the older counter and keep the output on), and no "on" follows the "off".
asio::awaitable<void> heartbeat(std::shared_ptr<Heartbeats::Beat> beat, Turn turn, Duration period) {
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
    auto sent = co_await send_udp_frame(beat->ip, beat->port, beat->key, beat->output, true, beat->bind_address);
    if (!sent) break;  // silently: the next call for this key starts afresh
  }
  beat->ended = true;
}

// The output was held for a page that has gone, and nothing would ever switch
// it off: its "off" goes now, in the key's turn, unless a newer call for the
// key came first (it stopped the beat and decided).
asio::awaitable<void> release_off(std::shared_ptr<Heartbeats::Beat> beat, Turn turn, UnderWay) {
  auto held = co_await turn->lock();
  if (beat->stopped.exchange(true)) co_return;
  (void)co_await send_udp_frame(beat->ip, beat->port, beat->key, beat->output, false, beat->bind_address);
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
  // A mark that another copy is moving is waited for outside that lock.
  static std::mutex wire;
  const std::string payload = live_output_payload(output, on);
  CounterMarks* marks = process_counter_marks();
  const MarkWait wait(marks);
  for (;;) {
    std::optional<SealFailure> failure;
    {
      std::lock_guard in_order(wire);
      auto frame = seal_with(marks, key, as_bytes(payload));
      if (frame) {
        socket.send(asio::buffer(*frame), 0, error);
        if (error) co_return fail("UDP send: " + error.message());
        co_return Status{};
      }
      failure = std::move(frame.error());
    }
    if (auto given_up = wait.give_up(std::move(*failure))) co_return fail(std::move(*given_up));
    co_await platform::runtime::sleep_for(wait.retry());
  }
}

std::shared_ptr<Heartbeats::Slot> Heartbeats::slot_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

asio::awaitable<Result<Json>> Heartbeats::switch_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                                        std::string key_b64, std::string output, bool state,
                                                        Limits limits, std::optional<HeartbeatOwner> owner,
                                                        LiveOutputAnswered answered) {
  const UnderWay under_way(settling_);
  auto finish = [&answered](Result<Json> result) {
    if (answered) answered(result);
    return result;
  };
  auto key = decode_key(key_b64);
  if (!key) co_return finish(fail(std::move(key.error())));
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
  if (!sent) co_return finish(fail(std::move(sent.error())));
  if (!state) co_return finish(Json(nullptr));

  auto beat = std::make_shared<Beat>();
  beat->owner = owner;
  beat->executor = co_await asio::this_coro::executor;
  beat->ip = ip;
  beat->port = port;
  beat->key = *key;
  beat->output = output;
  beat->bind_address = options_.bind_address;
  bool page_gone = false;
  {
    // Registered and checked against the pages gone in one step: a release
    // either finds this beat or is found by it.
    std::lock_guard lock(mutex_);
    page_gone = everything_released_;
    if (owner) {
      auto gone = released_through_.find(owner->view);
      page_gone = page_gone || (gone != released_through_.end() && owner->generation <= gone->second);
    }
    if (!page_gone) slot->beat = beat;
  }
  if (page_gone) {
    // Its page went while the "on" was under way: the "off" follows in this turn.
    (void)co_await send_udp_frame(ip, port, *key, output, false, options_.bind_address);
    co_return finish(Json(nullptr));
  }
  asio::co_spawn(beat->executor, heartbeat(beat, Turn(slot, &slot->turn), limits.heartbeat_period),
                 [](std::exception_ptr) {});
  co_return finish(Json(nullptr));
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
  std::vector<Released> gone;
  {
    std::lock_guard lock(mutex_);
    auto& last = released_through_[view];
    last = std::max(last, through);
    gone = release_where([&](const Beat& beat) {
      return beat.owner && beat.owner->view == view && beat.owner->generation <= through;
    });
  }
  send_offs(std::move(gone));
}

void Heartbeats::release_all() {
  std::vector<Released> gone;
  {
    std::lock_guard lock(mutex_);
    everything_released_ = true;
    gone = release_where([](const Beat&) { return true; });
  }
  send_offs(std::move(gone));
}

std::vector<Heartbeats::Released> Heartbeats::release_where(const std::function<bool(const Beat&)>& gone) {
  std::vector<Released> released;
  for (auto& [key, slot] : slots_) {
    const auto& beat = slot->beat;
    if (!beat || beat->released || !gone(*beat)) continue;
    beat->released = true;
    released.push_back({slot, beat});
  }
  return released;
}

void Heartbeats::send_offs(std::vector<Released> gone) {
  for (auto& [slot, beat] : gone) {
    auto executor = beat->executor;
    asio::co_spawn(executor, release_off(std::move(beat), Turn(slot, &slot->turn), UnderWay(settling_)),
                   [](std::exception_ptr) {});
  }
}

bool Heartbeats::settle(Duration limit) {
  std::unique_lock lock(settling_->mutex);
  return settling_->idle.wait_for(lock, limit, [&] { return settling_->under_way == 0; });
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
                                                        Limits limits, std::optional<HeartbeatOwner> owner,
                                                        LiveOutputAnswered answered) {
  co_return co_await process_heartbeats().switch_output(std::move(ip), udp_port, std::move(key_b64),
                                                        std::move(output), state, limits, owner, std::move(answered));
}

}  // namespace zelvo::lan_client
