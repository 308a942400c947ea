/*
 * Carries one command text to a device as a secure request and waits for its reply.
 * send_ble_command_v1 takes the device's send lock and keeps it until request_under_lock has
 * finished, reply wait included, so two requests sent through it to one device cannot overlap. The
 * request is built and checked first, then its reply route is installed and the command marked
 * pending, and only then is it sealed and written, since a reply may arrive before the write
 * returns. One sequence number ties together the pending command, its end and the answered
 * snapshot.
 */
#include "device_service/secure_requests.hpp"

#include <asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "adoption/ble/device_info.hpp"
#include "device_service/persistence.hpp"
#include "device_service/quiet.hpp"
#include "device_service/rejections.hpp"
#include "device_service/secure_write.hpp"
#include "device_service/unlock.hpp"
#include "device_service/v1_exchange.hpp"
#include "enrollment_store/async_store.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "v1_transport/log_preview.hpp"
#include "v1_transport/request_body.hpp"
#include "v1_transport/requests.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace runtime = platform::runtime;

namespace {

constexpr std::uint8_t kCommandAssociatedData = 0x04;
// A successful reply to this opcode also renames the session and the managed device.
constexpr std::uint8_t kSetNameOpcode = 0x0e;
// One TLV value carries at most this many bytes.
constexpr std::size_t kLongestBody = 0xFFFF;

// After a failure of the reply phase (or of the write): the message is the
// last event, and the command ends with it, unless its reply task ended it
// already.
Result<BleScanSnapshot> reply_phase_failure(const DeviceService& service, const std::string& device_id,
                                            std::uint64_t seq, const std::string& message, EndCause cause,
                                            std::string_view phrase = {}) {
  // The command is ended by its number, so a different one pending on the session is not meant by
  // this failure. Without a session there is nothing to end, the lambda answers false and no
  // snapshot is emitted; the caller still gets the failure.
  auto ended = service.with_ble_state([&](BleServiceState& state) {
    state.transport_ready = true;
    state.last_event = message;
    auto* session = find_session(state, device_id);
    return session && end_pending_seq(state, *session, seq, false, cause, message);
  });
  if (!ended) return fail(ended.error());
  if (*ended) service.emit_snapshot();
  return fail(phrase.empty() ? message : rejection(phrase, message));
}

// The caller must hold the device's send lock. The parameters are taken by value because they have
// to outlive every suspension below.
asio::awaitable<Result<BleScanSnapshot>> request_under_lock(DeviceService service, std::string id, std::string name,
                                                            std::string text,
                                                            std::shared_ptr<ble::Peripheral> peripheral,
                                                            ble::Characteristic characteristic, std::uint8_t opcode) {
  // Two layers: the outer failure means the text could not be turned into a body, while an empty
  // inner value is a request without one, which is encoded as such further down.
  auto body = v1_transport::v1_request_body(opcode, text);
  if (!body) co_return fail(body.error());
  // Checked before any number is taken or state changed, so a refusal here leaves no trace. A body
  // of 65535 bytes still passes, one of 65536 is refused.
  if (*body && (*body)->size() > kLongestBody) {
    co_return fail(rejection(kRefused, "v1 " + name + " body is " + std::to_string((*body)->size()) +
                                           " B, over the " + std::to_string(kLongestBody) + " B one frame carries"));
  }

  bool require_channel = false;
  if (v1_transport::carries_secret(opcode)) {
    // With a channel held now, a channel lost before the seal must not turn
    // the secret into a clear-text frame.
    auto held = v3_channel(service, id);
    // Only the presence of a channel is noted. seal_and_write looks it up again under the write
    // lock, and require_channel makes a channel lost in between fail there as no_channel.
    if (!held) co_return fail(held.error());
    require_channel = *held != nullptr;
    if (!require_channel) {
      auto refusal = co_await secret_refusal(service, peripheral, id, name);
      if (!refusal) co_return fail(refusal.error());
      if (*refusal) co_return fail(rejection(kRefused, **refusal));
    }
  }

  // This is the frame before sealing: the length shown in events and errors is its size, not the
  // size on the wire.
  const Bytes frame = v1_transport::encode_request(
      opcode, *body ? std::optional<ByteView>(ByteView(**body)) : std::nullopt);
  const std::string length = std::to_string(frame.size());
  const std::string op = "0x" + opcode_hex(opcode);
  platform::log::out("v1", "\u2192 " + name + " (op=" + op + ", " + length +
                               " byte frame, body=" + v1_transport::request_body_log_form(opcode, *body) + ") to " + id);

  // A request before this one timed out or could not be read: its reply may
  // still come, and with no number of its own it would pass for this one's.
  // Until the device has been quiet a moment, what it sends is taken by no one.
  auto quiet_owed =
      service.with_ble_state([&](BleServiceState& state) { return std::exchange(command_ledger(state, id).quiet_owed, false); });
  // The debt is cleared as it is read, so one command pays it and the next does not wait again for
  // the same late reply.
  if (!quiet_owed) co_return fail(quiet_owed.error());
  if (*quiet_owed) {
    platform::log::out("v1", "Waiting for " + id + " to go quiet before " + name + ": an earlier reply may still come.");
    co_await wait_until_quiet(service, id, &BleServiceState::last_secure_command_frame, service.limits().secure_quiet,
                              service.limits().secure_quiet_max, std::chrono::steady_clock::now());
  }

  // Numbered only after the quiet wait. The same number goes to the reply task and to the pending
  // command, which is how either side can end exactly this command.
  auto numbered = service.with_ble_state([](BleServiceState& state) { return next_command_seq(state); });
  if (!numbered) co_return fail(numbered.error());
  const std::uint64_t seq = *numbered;

  auto route = new_exchange_route();
  auto [answer, reply] = runtime::oneshot<ExchangeAnswer>();
  // Copied out before the route is used up: it identifies this exchange's route when a failure
  // path has to remove it.
  const std::uint64_t token = route.token;
  ReplyCollection collection{id, name, opcode, token, true, seq};
  // The task gets the receiving end of the frames and the sending end of the answer, while this
  // coroutine keeps only the reply side. It is started before the route is installed, so frames
  // have a reader from the first one on.
  start_reply_collection(co_await asio::this_coro::executor, service, std::move(route.frames), std::move(answer),
                         std::move(collection));

  // Route, event and pending command change in one step, before the write, so a fast reply finds
  // all of them in place.
  auto registered = service.with_ble_state([&](BleServiceState& state) {
    install_command_route(state, id, route);
    state.transport_ready = true;
    state.last_event = "Sending v1 " + name + " to " + id + " (op=" + op + ", " + length + " byte frame).";
    if (auto* session = find_session(state, id)) {
      if (session->pending_command) {
        // The old command must be ended before set_pending puts the new one in its place, or its
        // waiter would never learn that it was replaced.
        end_pending_command(state, *session, false, EndCause::replaced,
                            *session->pending_command + " was given up unanswered: " + name + " was sent to " +
                                session->label() + " before it ended.");
      }
      set_pending(state, *session, seq, name);
      // Cleared so that the previous command's reply cannot be read as the answer to this one.
      session->buffered_response_kind.reset();
      session->last_response_command.reset();
      session->last_response_payload.reset();
    }
  });
  if (!registered) co_return fail(registered.error());  // the route's sender went with the change: the task ends

  // The write lock is taken inside this call, under the send lock already held, and is released
  // again before the reply wait. Other secure frames to the device can therefore go out while this
  // request waits.
  auto written = co_await seal_and_write(service, peripheral, characteristic, id, kCommandAssociatedData, frame,
                                         ble::WriteType::with_response, require_channel);
  if (!written) {
    // The route goes first on every write failure, as no reply is expected through it any more.
    remove_command_route(service, id, token);
    using Kind = SecureWriteError::Kind;
    // The command was marked pending before its write: nothing will answer it now.
    const auto unsent = [&](const std::string& message, EndCause cause, std::string_view phrase) {
      (void)service.with_ble_state([&](BleServiceState& state) {
        // A failure to record the end is ignored: the caller should hear why the command was not
        // sent.
        if (auto* session = find_session(state, id)) end_pending_seq(state, *session, seq, false, cause, message);
      });
      return fail(phrase.empty() ? message : rejection(phrase, message));
    };
    switch (written.error().kind) {
      case Kind::unavailable:
        co_return fail(written.error().text);
      case Kind::no_channel:
        // Reached only when require_channel was set, that is for a secret whose channel ended
        // between the check and the seal. The error's own text is meant for logs, so the user gets
        // the reconnect message.
        co_return unsent(channel_lost_message(name, id), EndCause::link, kNoSecureSession);
      case Kind::seal:
        // The empty phrase makes this a plain message, without a rejection phrase.
        co_return unsent("could not seal " + name + ": " + written.error().text, EndCause::refused, {});
      case Kind::write: {
        const std::string message =
            "Unable to send v1 " + name + " command (" + length + " byte frame): " + written.error().text;
        (void)service.with_ble_state([&](BleServiceState& state) {
          state.transport_ready = true;
          state.last_event = message;
        });
        co_return unsent(message, EndCause::link, kLinkDown);
      }
    }
  }
  if (written->sealed) {
    platform::log::out("v3-tx", id + " " + name + ": sealed ctr=" + std::to_string(written->counter) + " " + length +
                                    " B -> " + std::to_string(written->wire_length) + " B on the wire");
  } else {
    platform::log::out("v3-tx", id + " " + name + ": NO CHANNEL \u2014 sending " + length + " B in the clear");
  }

  // Three layers, tested from the outside in: no outcome is a time-out, an empty one means the
  // sender was dropped, and an inner error is a failed reply. The limit starts once the write is
  // through, so a slow write does not use up the reply's time.
  auto outcome = co_await reply.recv_for(service.limits().secure_reply);
  if (!outcome || !*outcome || !**outcome) {
    remove_command_route(service, id, token);
    if (!outcome) {
      co_return reply_phase_failure(service, id, seq, "v1 " + name + " timed out waiting for device response",
                                    EndCause::timeout, kTimedOut);
    }
    if (!*outcome) {
      // Its route closed unanswered: the listener went with the link.
      co_return reply_phase_failure(service, id, seq, "v1 " + name + " responder dropped before reply",
                                    EndCause::link, kLinkDown);
    }
    // The reply task ended the request already, with its own cause. The controller's own refusal is
    // rejected as one: sending it again as it is changes nothing.
    const std::string& failure = (**outcome).error();
    // Only a failure that begins with this command's result-code prefix counts as a refusal;
    // others, such as a reply that could not be read, are answered with their text unchanged.
    const bool refused = failure.starts_with(result_code_prefix(name));
    co_return reply_phase_failure(service, id, seq, failure, EndCause::device,
                                  refused ? kRefused : std::string_view{});
  }
  const std::string& reply_text = ***outcome;

  const std::string argument(v1_transport::request_argument_text(text));
  // Only the reply's size is used here; this step neither stores the reply nor ends the pending
  // command.
  co_return service.with_ble_state([&](BleServiceState& state) {
    state.transport_ready = true;
    state.last_event = "v1 " + name + " from " + id + " completed (" + std::to_string(reply_text.size()) +
                       " byte payload).";
    // The name changes only after the device has answered, and an empty argument keeps the old
    // one. A failed save is ignored, because the device has already accepted the command.
    if (opcode == kSetNameOpcode && !argument.empty()) {
      if (auto* session = find_session(state, id)) session->name = argument;
      (void)persist_managed_device(state, id, argument, true);
    }
    // Taken after the rename, so the answer already shows the new name.
    auto answer = snapshot(state);
    answer.sent = SentCommand{seq, name};
    return answer;
  });
}

}  // namespace

// The cheap checks come first: a command without a secret, or a held channel, is let through
// without reading anything from the device. The outer failure means the state could not be used;
// an inner text is the refusal itself. The legacy send path asks here too.
asio::awaitable<Result<std::optional<std::string>>> secret_refusal(DeviceService service,
                                                                  std::shared_ptr<ble::Peripheral> peripheral,
                                                                  std::string device_id, std::string command_name) {
  if (!v1_transport::carries_secret(command_name)) co_return std::nullopt;
  auto held = v3_channel(service, device_id);
  if (!held) co_return fail(held.error());
  if (*held) co_return std::nullopt;
  // The send lock is held: a hung read must not hold every later command up.
  const bool key_stored = co_await enrollment_key_stored(std::move(peripheral), service.limits().device_info_read);
  co_return v1_transport::clear_text_secret_refusal(command_name, device_id, false, key_stored);
}

// Answers no in a single case: the serial was read, the store was read, and it holds no key for
// that serial.
asio::awaitable<bool> enrollment_key_stored(std::shared_ptr<ble::Peripheral> peripheral, Limits::Duration limit) {
  auto info = co_await adoption::ble::read_device_info_within(std::move(peripheral), limit);
  if (!info) co_return true;
  auto key = co_await enrollment_store::get_key_async(info->serial);
  co_return !key || key->has_value();
}

asio::awaitable<Result<BleScanSnapshot>> send_ble_command_v1(DeviceService service, std::string device_id,
                                                             std::string command_name, std::string command_text,
                                                             std::shared_ptr<ble::Peripheral> peripheral,
                                                             ble::Characteristic command_characteristic,
                                                             std::uint8_t opcode) {
  auto lock = service.v1_send_lock(device_id);
  if (!lock) co_return fail("v1_send_locks poisoned: " + lock.error());
  const std::shared_ptr<runtime::AsyncMutex> send_lock = *lock;
  // Held in this coroutine's frame until the awaited request below has finished, so the next
  // sender waits for the reply or its time-out too. Legacy sends take the same per-device lock.
  auto held = co_await send_lock->lock();
  co_return co_await request_under_lock(std::move(service), std::move(device_id), std::move(command_name),
                                        std::move(command_text), std::move(peripheral),
                                        std::move(command_characteristic), opcode);
}

}  // namespace zelvo::device_service
