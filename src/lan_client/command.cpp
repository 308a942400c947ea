#include "lan_client/command.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "lan_client/frame.hpp"
#include "lan_client/internal.hpp"
#include "lan_client/keys.hpp"
#include "lan_client/round_trip.hpp"
#include "lan_client/sealing.hpp"
#include "lan_client/wire.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/timeout.hpp"

// g++ 12 matches the inlined coroutine frames' operator delete (asio's own)
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::lan_client {
namespace {

namespace log = platform::log;
using internal::ms;
using wire::tcp;

constexpr std::string_view kTag = "lan";

// The pause that keeps the lane after a trip; none at all when it is zero,
// rather than a trip through the timer queue.
asio::awaitable<void> hold_lane(Duration hold) {
  if (hold > Duration::zero()) co_await platform::runtime::sleep_for(hold);
}

// One message out, one back, on a connection the caller holds.
asio::awaitable<wire::Received> write_then_read(tcp::socket& stream, Bytes frame) {
  if (auto error = co_await wire::write_message(stream, frame)) co_return wire::Received{error, {}};
  co_return co_await wire::read_message(stream);
}

// Connect, one message each way, close. Owns everything it uses.
asio::awaitable<wire::Received> exchange(std::string ip, std::uint16_t port, Bytes frame) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto error = co_await wire::connect(socket, ip, port)) co_return wire::Received{error, {}};
  if (auto error = co_await wire::write_message(socket, frame)) co_return wire::Received{error, {}};
  auto received = co_await wire::read_message(socket);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return received;
}

// The exchange against its limit, for an address literal, without a strand:
// every step of the exchange runs one after another, and the only thing that
// runs beside them is the deadline's handler, which shuts the connection down
// (a system call that is safe from any thread) under a lock the exchange takes
// before it closes the descriptor, so a descriptor number reused after the close
// is never touched. A strand would cost two hand-overs between threads a trip.
// A name's resolution is not ended by a shutdown, so it goes through
// wire::within on a strand of its own.
asio::awaitable<std::optional<wire::Received>> exchange_within(Duration limit, std::string ip, std::uint16_t port,
                                                               Bytes frame) {
  std::error_code not_literal;
  const auto address = asio::ip::make_address(ip, not_literal);
  if (not_literal) {
    co_return co_await internal::on_own_strand(
        wire::within(limit, exchange(std::move(ip), port, std::move(frame))));
  }

  struct Deadline {
    Deadline(const asio::any_io_executor& executor, Duration limit) : socket(executor), timer(executor, limit) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::mutex mutex;  // guards the two marks and the descriptor's life
    bool expired = false;
    bool done = false;
  };
  // Shared with the timer's handler, which may run after this frame is gone.
  auto deadline = std::make_shared<Deadline>(co_await asio::this_coro::executor, limit);
  wire::Received received;
  // Opened before the deadline starts, so the handler always has a descriptor
  // to shut down.
  deadline->socket.open(address.is_v6() ? tcp::v6() : tcp::v4(), received.error);
  if (received.error) co_return received;
  deadline->timer.async_wait([deadline](std::error_code error) {
    if (error) return;
    std::lock_guard lock(deadline->mutex);
    if (deadline->done) return;
    deadline->expired = true;
    ::shutdown(deadline->socket.native_handle(), SHUT_RDWR);
  });
  if (auto error = co_await wire::connect(deadline->socket, ip, port)) {
    received.error = error;
  } else if (auto error = co_await wire::write_message(deadline->socket, frame)) {
    received.error = error;
  } else {
    received = co_await wire::read_message(deadline->socket);
  }
  bool expired = false;
  {
    std::lock_guard lock(deadline->mutex);
    deadline->done = true;
    expired = deadline->expired;
  }
  deadline->timer.cancel();
  std::error_code ignored;
  deadline->socket.shutdown(tcp::socket::shutdown_both, ignored);
  deadline->socket.close(ignored);
  if (expired) co_return std::nullopt;
  co_return received;
}

asio::awaitable<Result<Json>> send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                           std::string key_b64, std::optional<std::string> id,
                                           std::string command, std::optional<Json> args, Limits limits,
                                           LaneRegistry& lanes, LaneTurn turn) {
  auto key = decode_key(key_b64);
  if (!key) co_return fail(std::move(key.error()));
  const std::uint16_t port = tcp_port.value_or(DEFAULT_TCP_PORT);

  std::string request_id;
  if (id && !id->empty()) {
    request_id = std::move(*id);
  } else {
    auto fresh = platform::encoding::uuid_v4();
    if (!fresh) co_return fail(std::move(fresh.error()));
    request_id = std::move(*fresh);
  }
  const Json body = args && !args->is_null() ? std::move(*args) : Json::object();
  const std::string plaintext = request_text(body, command, request_id);
  // Known before sealing, so an oversized request never waits for the lane.
  if (sealed_size(plaintext.size()) > wire::kMaxMessageBody) co_return fail("command frame exceeds 64 KiB length prefix");

  const std::string lane = lane_text(ip, port);
  auto lane_lock = lanes.lock_for(lane);
  auto held = co_await lane_lock->lock(turn);

  // The counter is taken with the lane held: frames reach the controller in
  // counter order, which a controller's replay check may insist on.
  Bytes request(as_bytes(plaintext).begin(), as_bytes(plaintext).end());
  auto frame = co_await seal_when_free(*key, std::move(request));
  if (!frame) co_return fail(std::move(frame.error()));
  const std::size_t frame_length = frame->size();

  // An urgent command let through by a staged write goes on the write's open
  // connection: a controller that serves one connection at a time would leave
  // a second one unanswered until the write is over. The write's conversation
  // goes on after it, so the lane is not held for a pause. A connection that
  // already failed under an earlier urgent command is closed: the write ends
  // on it, and this one connects anew.
  std::shared_ptr<LentConnection> lent = held.lent();
  if (lent && lent->failure()) lent.reset();
  std::optional<wire::Received> outcome;
  if (lent) {
    outcome = co_await lent->exchange(command, std::move(*frame), limits.lane_exchange);
  } else {
    outcome = co_await exchange_within(limits.lane_exchange, ip, port, std::move(*frame));
  }
  if (!outcome) {
    log::err(kTag, lane + " '" + command + "' timed out after " + std::to_string(ms(limits.lane_exchange)) + " ms");
    held.unlock();
    co_return fail("TCP :" + std::to_string(port) + " timed out after " + std::to_string(ms(limits.lane_exchange)) +
                   " ms");
  }
  if (outcome->error) {
    const std::string io = wire::io_error_text(outcome->error);
    log::err(kTag, lane + " '" + command + "' (" + std::to_string(frame_length) + " B frame) failed: " + io);
    if (!lent) co_await hold_lane(limits.lane_hold);
    held.unlock();
    co_return fail("TCP :" + std::to_string(port) + " error: " + io + " (sending " + std::to_string(frame_length) +
                   " B)");
  }
  if (!lent) co_await hold_lane(limits.lane_hold);
  held.unlock();
  log::out(kTag, lane + " '" + command + "' ok (" + std::to_string(outcome->body.size()) + " B ack)");

  auto ack = open(*key, outcome->body);
  if (!ack) co_return fail(std::move(ack.error()));
  auto parsed = internal::parse_json(*ack);
  if (!parsed) co_return fail("bad ack JSON: " + parsed.error());
  if (auto other = answered_another_request(*parsed, request_id)) co_return fail(std::move(*other));
  co_return std::move(*parsed);
}

}  // namespace

std::optional<std::string> answered_another_request(const Json& ack, std::string_view request_id) {
  if (!ack.is_object()) return std::nullopt;
  const auto it = ack.find("id");
  if (it == ack.end() || (it->is_string() && it->get_ref<const std::string&>() == request_id)) return std::nullopt;
  return "the controller answered another request (" + it->dump() + ", not \"" + std::string(request_id) + "\")";
}

std::string request_text(const Json& args, std::string_view command, std::string_view id) {
  Json request = Json::object();
  request["args"] = args;
  request["command"] = command;
  request["id"] = id;
  return platform::json::dump_sorted(request);
}

asio::awaitable<Result<Json>> lan_send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                               std::string key_b64, std::optional<std::string> id,
                                               std::string command, std::optional<Json> args, Limits limits,
                                               LaneRegistry& lanes, LaneTurn turn) {
  // No strand: the exchange keeps its own steps in order (see exchange_within).
  co_return co_await send_command(std::move(ip), tcp_port, std::move(key_b64), std::move(id), std::move(command),
                                  std::move(args), limits, lanes, turn);
}

asio::awaitable<Result<Json>> staged_round_trip(tcp::socket& stream, const Key& key, std::string command, Json args,
                                                Duration limit) {
  auto id = platform::encoding::uuid_v4();
  if (!id) co_return fail(std::move(id.error()));
  const std::string plaintext = request_text(args, command, *id);
  Bytes request(as_bytes(plaintext).begin(), as_bytes(plaintext).end());
  auto frame = co_await seal_when_free(key, std::move(request));
  if (!frame) co_return fail(std::move(frame.error()));
  if (frame->size() > kLaneCeiling) {
    co_return fail("'" + command + "' frame is " + std::to_string(frame->size()) + " B, over the " +
                   std::to_string(kLaneCeiling) + " B lane ceiling (lan-control.md \u00a72)");
  }

  auto outcome = co_await wire::within(limit, write_then_read(stream, std::move(*frame)));
  if (!outcome) co_return fail("'" + command + "' timed out after " + std::to_string(ms(limit)) + " ms");
  if (outcome->error) co_return fail("'" + command + "' failed: " + wire::io_error_text(outcome->error));

  auto plain = open(key, outcome->body);
  if (!plain) co_return fail(std::move(plain.error()));
  auto ack = internal::parse_json(*plain);
  if (!ack) co_return fail("bad ack JSON: " + ack.error());
  if (auto other = answered_another_request(*ack, *id)) co_return fail(std::move(*other));

  std::string status;
  if (ack->is_object()) {
    if (auto it = ack->find("status"); it != ack->end() && it->is_string()) status = it->get<std::string>();
  }
  if (status == "ok") co_return std::move(*ack);
  std::string detail;
  if (ack->is_object()) {
    if (auto it = ack->find("detail"); it != ack->end() && it->is_string()) detail = it->get<std::string>();
  }
  if (!detail.empty()) co_return fail("'" + command + "' rejected: " + status + " (" + detail + ")");
  co_return fail("'" + command + "' rejected: " + status);
}

asio::awaitable<std::optional<wire::Received>> LentConnection::exchange(std::string command, Bytes frame,
                                                                       Duration limit) {
  // The lender is parked in step_aside meanwhile, so its strand is free for
  // this exchange and the socket is touched from nowhere else.
  co_return co_await asio::co_spawn(socket_.get_executor(), lent_trip(*this, std::move(command), std::move(frame), limit),
                                    asio::use_awaitable);
}

asio::awaitable<std::optional<wire::Received>> LentConnection::lent_trip(LentConnection& self, std::string command,
                                                                        Bytes frame, Duration limit) {
  auto outcome = co_await wire::within(limit, write_then_read(self.socket_, std::move(frame)));
  if (!outcome) {
    self.failure_ = "'" + command + "' timed out after " + std::to_string(ms(limit)) + " ms";
  } else if (outcome->error) {
    self.failure_ = "'" + command + "' failed: " + wire::io_error_text(outcome->error);
  }
  if (self.failure_) {
    std::error_code ignored;
    self.socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self.socket_.close(ignored);
  }
  co_return outcome;
}

}  // namespace zelvo::lan_client
