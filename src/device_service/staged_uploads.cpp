/*
 * Sends a planned upload to one device frame by frame, waiting for each acknowledgement before the
 * next frame is written. The entry point takes the device's send lock and keeps it until the
 * upload has ended. Under it the upload is planned, marked as the session's pending command under
 * a new sequence number, and driven through the frames; the first failure sends the cancel frame
 * and ends the command with that failure. Each frame registers its own reply route before writing,
 * so the acknowledgement has somewhere to arrive.
 */
#include "device_service/staged_uploads.hpp"

#include <asio/this_coro.hpp>
#include <utility>

#include "device_service/rejections.hpp"
#include "device_service/secure_write.hpp"
#include "device_service/v1_exchange.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace runtime = platform::runtime;

namespace {

constexpr std::uint8_t kCommandAssociatedData = 0x04;
// The begin frame's metadata carries the path as a JSON string, each byte
// written as at most six; one TLV value holds 65 535 bytes.
constexpr std::size_t kLongestPath = (0xFFFF - 32) / 6;

asio::awaitable<Result<BleScanSnapshot>> upload_under_lock(DeviceService service, std::string id, std::string name,
                                                           v1_transport::SetShowUploadRequest request,
                                                           v1_transport::StagedUploadOps ops,
                                                           std::shared_ptr<ble::Peripheral> peripheral,
                                                           ble::Characteristic characteristic) {
  // (65535 - 32) / 6 rounds down to 10917, so a path of 10918 bytes is turned away here, before
  // the session is touched or a frame is sent.
  if (request.path.size() > kLongestPath) {
    co_return fail("v1 " + name + " path is " + std::to_string(request.path.size()) +
                   " B, too long for the begin frame");
  }
  auto plan = v1_transport::plan_v1_staged_upload(name, request, ops);
  if (!plan) co_return fail(plan.error());
  const std::string size = std::to_string(plan->payload_length);

  // Numbering the command, clearing old reply data and marking it pending happen in one state
  // access, so no reader sees a half-started upload.
  auto started = service.with_ble_state([&](BleServiceState& state) {
    const std::uint64_t seq = next_command_seq(state);
    state.transport_ready = true;
    state.response_buffers.erase(id);
    state.msgpack_buffers.erase(id);
    state.set_show_uploads.erase(id);
    // A device without a session still gets its upload; only the pending mark and the reply record
    // are left out.
    if (auto* session = find_session(state, id)) {
      if (session->pending_command) {
        // set_pending overwrites without recording anything, so the earlier command's end has to
        // be written first or it would vanish from the recent ends.
        end_pending_command(state, *session, false, EndCause::replaced,
                            *session->pending_command + " was given up unanswered: a " + name + " upload to " +
                                session->label() + " started before it ended.");
      }
      set_pending(state, *session, seq, name);
      session->buffered_response_kind.reset();
      session->last_response_command.reset();
      session->last_response_payload.reset();
    }
    state.last_event = "Starting v1 " + name + " staged upload to " + id + " (" + size + " byte(s), " +
                       std::to_string(plan->chunk_count) + " chunk(s)).";
    return seq;
  });
  if (!started) co_return fail(started.error());
  const std::uint64_t seq = *started;

  std::string end_reply;
  // The frame bytes are moved out of the plan, so each frame can be sent just once; the first one
  // that fails ends the loop.
  for (auto& frame : plan->frames) {
    StagedFrameFailure why;
    auto acknowledged = co_await send_v1_staged_frame(service, id, name, frame.stage_label, std::move(frame.frame),
                                                      frame.opcode, peripheral, characteristic, &why);
    if (!acknowledged) {
      // The cancel is best effort: its result is dropped and it is given no failure record, so why
      // and this text still describe the frame that failed.
      const std::string failure = acknowledged.error();
      (void)co_await send_v1_staged_frame(service, id, name, plan->cancel.stage_label, plan->cancel.frame,
                                          plan->cancel.opcode, peripheral, characteristic);
      (void)service.with_ble_state([&](BleServiceState& state) {
        state.response_buffers.erase(id);
        state.msgpack_buffers.erase(id);
        // Ends the command only while seq is still the pending one; an end recorded meanwhile,
        // such as a dropped link's, stands.
        if (auto* session = find_session(state, id)) end_pending_seq(state, *session, seq, false, why.cause, failure);
        state.last_event = failure;
      });
      co_return fail(why.phrase.empty() ? failure : rejection(why.phrase, failure));
    }
    end_reply = std::move(*acknowledged);  // only the end frame's is kept
  }

  co_return service.with_ble_state([&](BleServiceState& state) {
    if (auto* session = find_session(state, id)) {
      // The reply is recorded with its explicit number, since the pending entry may already be
      // gone by now.
      record_reply(state, *session, name, end_reply, seq);
      // If something else already ended or replaced the pending command, the completed upload
      // still gets an end of its own under seq.
      if (!end_pending_seq(state, *session, seq, true, EndCause::device)) {
        record_end(state, id, seq, name, true, EndCause::device);
      }
    }
    state.last_event = "v1 " + name + " upload completed for " + id + " (" + size + " byte(s) saved).";
    auto answer = snapshot(state);
    answer.sent = SentCommand{seq, name};
    return answer;
  });
}

}  // namespace

asio::awaitable<Result<std::string>> send_v1_staged_frame(DeviceService service, std::string device_id,
                                                          std::string upload_name, std::string stage_label,
                                                          Bytes frame, std::uint8_t opcode,
                                                          std::shared_ptr<ble::Peripheral> peripheral,
                                                          ble::Characteristic characteristic,
                                                          StagedFrameFailure* failure) {
  const auto because = [&](EndCause cause, std::string_view phrase = {}) {
    if (failure) *failure = {cause, phrase};
  };
  const std::string& id = device_id;
  const std::string label = upload_name + " " + stage_label;
  const std::string length = std::to_string(frame.size());
  const std::string op = "0x" + opcode_hex(opcode);

  auto route = new_exchange_route();
  auto [answer, ack] = runtime::oneshot<ExchangeAnswer>();
  const std::uint64_t token = route.token;
  ReplyCollection collection{id, label, opcode, token, false};
  // Collector and route are in place before the write, because the device may acknowledge before
  // seal_and_write returns.
  start_reply_collection(co_await asio::this_coro::executor, service, std::move(route.frames), std::move(answer),
                         std::move(collection));
  auto registered = service.with_ble_state([&](BleServiceState& state) { install_command_route(state, id, route); });
  if (!registered) co_return fail(registered.error());

  platform::log::out("v1", "\u2192 " + label + " (op=" + op + ", " + length + " byte frame) to " + id);
  auto written = co_await seal_and_write(service, peripheral, characteristic, id, kCommandAssociatedData,
                                         std::move(frame), ble::WriteType::with_response);
  if (!written) {
    remove_command_route(service, id, token);
    using Kind = SecureWriteError::Kind;
    switch (written.error().kind) {
      case Kind::unavailable:
        co_return fail(written.error().text);
      case Kind::no_channel:
        because(EndCause::link, kNoSecureSession);
        co_return fail(channel_lost_message(label, id));
      case Kind::seal:
        because(EndCause::refused);
        co_return fail("could not seal " + label + ": " + written.error().text);
      case Kind::write:
        because(EndCause::link, kLinkDown);
        co_return fail("v1 " + label + " (op=" + op + ", " + length + " bytes) write failed: " + written.error().text);
    }
  }
  if (!written->sealed) {
    platform::log::out("v3-tx", id + " " + label + ": NO CHANNEL \u2014 sending " + length + " B in the clear");
  }

  // The answer comes in three layers: empty when the time ran out, then empty when the collecting
  // task ended without answering, then the acknowledgement text or an error. The checks below peel
  // them in that order; going a layer deeper before its check would read an empty value.
  auto outcome = co_await ack.recv_for(service.limits().secure_reply);
  if (!outcome) {
    remove_command_route(service, id, token);
    because(EndCause::timeout, kTimedOut);
    co_return fail("v1 " + label + " timed out waiting for device ack");
  }
  if (!*outcome) {
    because(EndCause::link, kLinkDown);
    // Its task ended unanswered: whatever route is still registered under
    // this frame's token goes with the failed upload.
    remove_command_route(service, id, token);
    co_return fail("v1 " + label + " responder dropped before ack");
  }
  if (!**outcome) {
    // The controller's own refusal is rejected as one: sending it again as it is changes nothing.
    const bool refused = (**outcome).error().starts_with(result_code_prefix(label));
    // Only an error text that starts with this label's result code prefix counts as a refusal;
    // another error leaves the phrase empty, and the upload passes its text on unprefixed.
    because(EndCause::device, refused ? kRefused : std::string_view{});
  }
  co_return std::move(**outcome);
}

asio::awaitable<Result<BleScanSnapshot>> send_v1_staged_upload(DeviceService service, std::string device_id,
                                                               std::string command_name,
                                                               v1_transport::SetShowUploadRequest request,
                                                               v1_transport::StagedUploadOps ops,
                                                               std::shared_ptr<ble::Peripheral> peripheral,
                                                               ble::Characteristic command_characteristic) {
  auto lock = service.v1_send_lock(device_id);
  if (!lock) co_return fail("v1_send_locks poisoned: " + lock.error());
  const std::shared_ptr<runtime::AsyncMutex> send_lock = *lock;
  // held is declared after send_lock, so it is released first, while the mutex it belongs to is
  // still alive. Awaiting the upload inside co_return keeps both until the last frame, or the
  // cancel, is done.
  auto held = co_await send_lock->lock();
  co_return co_await upload_under_lock(std::move(service), std::move(device_id), std::move(command_name),
                                       std::move(request), ops, std::move(peripheral),
                                       std::move(command_characteristic));
}

}  // namespace zelvo::device_service
