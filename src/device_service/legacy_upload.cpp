/*
 * Sends a show to a controller as a staged upload: a begin command, the chunks, then an end
 * command, each written only after the controller acknowledged the one before.
 * send_set_show_upload readies the session and runs send_stages, which calls
 * send_set_show_upload_stage once per stage; that function writes the command and then polls the
 * state for the answer. The two sides meet in the device's entry in `set_show_uploads`: while the
 * entry exists the upload is alive, and its `outcome` carries the answer to the waiting coroutine.
 * State is touched only inside with_ble_state callbacks, none of which suspends, so no wait
 * happens within one.
 */
#include "device_service/legacy_upload.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "device_service/known_devices.hpp"
#include "device_service/listener.hpp"
#include "device_service/quiet.hpp"
#include "device_service/rejections.hpp"
#include "device_service/secure_write.hpp"
#include "platform/runtime/timeout.hpp"
#include "v1_transport/write_type.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace runtime = platform::runtime;
using v1_transport::SetShowUploadRequest;

std::string seconds_text(Limits::Duration limit) {
  using namespace std::chrono;
  // Anything finer than a millisecond is cut off, so a limit below 1 ms reads as "0".
  const auto ms = duration_cast<milliseconds>(limit).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  // Whole seconds returned above, so at least one decimal is not zero and the trimming stops
  // before the point: 1500 ms gives "1.500" and then "1.5", 250 ms gives "0.25".
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  return out;
}

namespace {

// Built outside the coroutine: g++ 12 mishandles braced temporaries inside one.
std::unexpected<LegacyWriteError> write_failure(std::string text, bool timed_out) {
  LegacyWriteError error;
  error.text = std::move(text);
  error.timed_out = timed_out;
  return std::unexpected(std::move(error));
}

}  // namespace

// The text and handles are taken by value so that the coroutine owns them while suspended;
// `service` is a reference and has to outlive the await. Success means only that the BLE stack
// accepted the write, not that the controller answered.
asio::awaitable<std::expected<void, LegacyWriteError>> write_command_payload(
    const DeviceService& service, std::shared_ptr<ble::Peripheral> peripheral, ble::Characteristic characteristic,
    std::string text, bool without_response, std::string write_label) {
  const std::string n = std::to_string(text.size());
  const std::string wt(v1_transport::write_type_text(without_response));
  // Read once, so the failure text names the same limit the write ran under.
  const Limits::Duration limit = service.limits().legacy_write;
  auto written = co_await write_within(std::move(peripheral), std::move(characteristic), Bytes(text.begin(), text.end()),
                                       without_response ? ble::WriteType::without_response : ble::WriteType::with_response,
                                       limit);
  // The result is nested: the outer level is empty when the limit passed, the inner one carries
  // the stack's own error. Only this case sets `timed_out`, which the stage sender turns into a
  // timeout cause instead of a lost link.
  if (!written) {
    co_return write_failure(write_label + " write timed out after " + seconds_text(limit) +
                                " second(s) before the BLE stack accepted it (" + n + " byte(s), " + wt + " write).",
                            true);
  }
  if (!*written) {
    co_return write_failure(
        "Unable to send " + write_label + " command (" + n + " byte(s), " + wt + " write): " + written->error(), false);
  }
  co_return std::expected<void, LegacyWriteError>{};
}

// Indexing creates the tracker if it is missing, which would make an ended upload look alive
// again, so the caller checks first that the entry exists. The tracker's `command` is left alone;
// only what belongs to the previous stage is replaced.
void prepare_set_show_upload_stage(BleServiceState& state, const std::string& device_id, SetShowUploadStage stage) {
  auto& tracker = state.set_show_uploads[device_id];
  // Each stage is a command of its own to the controller, answered in turn.
  state.legacy_command_numbers[device_id] = next_command_seq(state);
  tracker.stage = stage;
  tracker.last_data.reset();
  tracker.last_status.reset();
  // An acknowledgement left here would be taken for the answer to the next stage on its first
  // poll.
  tracker.outcome.reset();
}

// Writes one stage and waits for its answer, returning the acknowledgement's text. The id and
// label are references and must live until the await ends. `failure_cause` may be null, and it is
// written only for a lost link, a timeout or a negative outcome; on success or when the state
// can't be reached it keeps the caller's value.
asio::awaitable<Result<std::string>> send_set_show_upload_stage(
    const DeviceService& service, std::shared_ptr<ble::Peripheral> peripheral, ble::Characteristic characteristic,
    const std::string& device_id, const std::string& label, SetShowUploadStage stage, std::string command_text,
    std::string progress_text, bool without_response, EndCause* failure_cause) {
  const auto because = [&](EndCause cause) {
    if (failure_cause) *failure_cause = cause;
  };
  const std::string link_gone = "Lost the link to " + label + " while waiting for SET_SHOW " + stage.label() +
                                " acknowledgement.";
  // The stage takes its place among the device's writes here, just before
  // its write: a quick write numbered before it is answered before it.
  auto prepared = service.with_ble_state([&](BleServiceState& state) {
    // The listener ends the upload when the link drops: nothing would answer.
    if (!state.set_show_uploads.contains(device_id)) return false;
    // Done before the write, because the answer can arrive before the write's await resumes here;
    // clearing the tracker afterwards could erase it.
    prepare_set_show_upload_stage(state, device_id, stage);
    state.last_event = progress_text;
    return true;
  });
  if (!prepared) co_return fail(prepared.error());
  if (!*prepared) {
    because(EndCause::link);
    co_return fail(link_gone);
  }

  // Takes the command word up to the first colon, so the payload stays out of error texts; without
  // a colon the whole text is used. This has to come before `command_text` is moved into the
  // write.
  const std::string write_label = command_text.substr(0, command_text.find(':')) + " " + stage.label();
  auto written = co_await write_command_payload(service, std::move(peripheral), std::move(characteristic),
                                                std::move(command_text), without_response, write_label);
  if (!written) {
    because(written.error().timed_out ? EndCause::timeout : EndCause::link);
    co_return fail(std::move(written.error().text));
  }

  // The clock starts once the write was accepted, so a slow write takes nothing from the time for
  // the acknowledgement; a stage can last as long as both limits together.
  const auto deadline = std::chrono::steady_clock::now() + service.limits().legacy_stage_ack;
  while (true) {
    // The outer result fails when the state can't be reached; an empty optional inside it means no
    // answer yet.
    auto taken = service.with_ble_state([&](BleServiceState& state) -> std::optional<SetShowUploadOutcome> {
      auto tracker = state.set_show_uploads.find(device_id);
      if (tracker == state.set_show_uploads.end()) {
        // Its listener stopped with the link: the stage ends now, not at its limit.
        return SetShowUploadOutcome{.acknowledged = false, .text = link_gone, .cause = EndCause::link};
      }
      // Takes the outcome out, so it is consumed once, while the tracker stays for the next stage.
      return std::exchange(tracker->second.outcome, std::nullopt);
    });
    if (!taken) co_return fail(taken.error());
    if (*taken) {
      if ((*taken)->acknowledged) co_return std::move((*taken)->text);
      because((*taken)->cause);
      co_return fail(std::move((*taken)->text));
    }
    // Checked after looking for an outcome, so an answer that came during the last sleep still
    // counts even if the deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string message = "Timed out waiting for SET_SHOW " + stage.label() + " acknowledgement from " +
                                  label + " after " + seconds_text(service.limits().legacy_stage_ack) +
                                  " second(s).";
      auto recorded = service.with_ble_state([&](BleServiceState& state) { state.last_event = message; });
      if (!recorded) co_return fail(recorded.error());
      because(EndCause::timeout);
      co_return fail(message);
    }
    co_await runtime::sleep_for(service.limits().legacy_ack_poll);
  }
}

namespace {

using Kind = SetShowUploadStage::Kind;

// Every stage in order, each only after the previous one was acknowledged;
// the End stage's acknowledgement on success.
asio::awaitable<Result<std::string>> send_stages(const DeviceService& service,
                                                 const std::shared_ptr<ble::Peripheral>& peripheral,
                                                 const ble::Characteristic& characteristic, const std::string& id,
                                                 const std::string& label, const SetShowUploadRequest& request,
                                                 const std::vector<std::string>& chunks, bool without_response,
                                                 EndCause* failure_cause) {
  const std::string& command = request.command;
  const std::string count = std::to_string(chunks.size());
  // Stages are named locals: g++ 12 mishandles braced arguments of coroutines.
  const SetShowUploadStage begin{Kind::begin, 0};
  auto begun = co_await send_set_show_upload_stage(
      service, peripheral, characteristic, id, label, begin,
      v1_transport::build_set_show_upload_begin_command(request),
      "Starting " + command + " upload to " + label + " (" + std::to_string(request.payload.size()) + " byte(s), " +
          count + " chunk(s)).",
      without_response, failure_cause);
  // The first failure ends the sequence here; cancelling the upload on the controller is left to
  // send_set_show_upload.
  if (!begun) co_return fail(begun.error());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The stage carries the index from zero while the progress text counts from one: of three
    // chunks, the first is stage index 0 and reads "chunk 1/3".
    const SetShowUploadStage chunk{Kind::chunk, static_cast<std::uint32_t>(i)};
    auto sent = co_await send_set_show_upload_stage(
        service, peripheral, characteristic, id, label, chunk, chunks[i],
        "Uploading " + command + " to " + label + ": chunk " + std::to_string(i + 1) + "/" + count + ".",
        without_response, failure_cause);
    if (!sent) co_return fail(sent.error());
  }
  const SetShowUploadStage end{Kind::end, 0};
  co_return co_await send_set_show_upload_stage(service, peripheral, characteristic, id, label, end,
                                                v1_transport::build_set_show_upload_end_command(request),
                                                "Finalizing " + command + " upload to " + label + ".",
                                                without_response, failure_cause);
}

}  // namespace

// The arguments are held by value because the stage coroutines take references to them across many
// suspensions. Whatever way the stages end, the tracker and reply buffers are cleared in a final
// state callback, unless the state itself can't be reached.
asio::awaitable<Result<BleScanSnapshot>> send_set_show_upload(DeviceService service, SetShowUploadRequest request,
                                                              std::string device_id,
                                                              std::shared_ptr<ble::Peripheral> peripheral,
                                                              ble::Characteristic characteristic,
                                                              bool notifications_subscribed) {
  const std::string& id = device_id;
  const bool without_response = v1_transport::legacy_writes_without_response(characteristic.properties);
  // The split depends on the write type. It is done before any state changes, so a request that
  // can't be split leaves the session and its pending command as they were.
  auto chunks = v1_transport::build_set_show_upload_chunk_commands(request, without_response);
  if (!chunks) co_return fail(chunks.error());

  auto fresh = co_await session_from_peripheral(peripheral);
  if (!fresh) co_return fail(rejection(kLinkDown, fresh.error()));

  const std::string& command = request.command;
  const std::string size = std::to_string(request.payload.size());
  struct Started {
    std::string label;
    std::uint64_t seq = 0;
    bool quiet_owed = false;
  };
  auto started = service.with_ble_state([&](BleServiceState& state) {
    // This number stands for the upload as a whole: the pending command, its reply and its end are
    // recorded under it. Each stage draws a further number of its own.
    const std::uint64_t seq = next_command_seq(state);
    state.transport_ready = true;
    // Bytes left over from an earlier reply must not be joined to what the controller sends during
    // the upload.
    state.response_buffers.erase(id);
    state.msgpack_buffers.erase(id);
    state.set_show_uploads.erase(id);
    // `fresh` can succeed and still hold no session; then no pending command is set here, and the
    // upload runs on its tracker alone.
    if (*fresh) {
      std::optional<std::string> persistence_error;
      auto merged = merge_session_from_existing(state, std::move(**fresh), nullptr, persistence_error);
      merged.notifications_subscribed = notifications_subscribed;
      // The earlier command gets its end before set_pending puts the upload in its place;
      // afterwards its name would no longer be there to report.
      if (merged.pending_command) {
        end_pending_command(state, merged, false, EndCause::replaced,
                            *merged.pending_command + " was given up unanswered: a " + command + " upload to " +
                                merged.label() + " started before it ended.");
      }
      set_pending(state, merged, seq, command);
      // Cleared so that the previous command's reply can't be read as this upload's.
      merged.buffered_response_kind.reset();
      merged.last_response_command.reset();
      merged.last_response_payload.reset();
      if (auto* existing = find_session(state, id)) {
        *existing = std::move(merged);
      } else {
        state.sessions.push_back(std::move(merged));
      }
    }
    // Creates the tracker. The stages refuse to write without it, so it has to exist before the
    // first one.
    state.set_show_uploads[id].command = command;
    const std::string label = device_label(state, id);
    state.last_event = "Starting " + command + " upload to " + label + " (" + size + " byte(s), " +
                       std::to_string(chunks->size()) + " chunk(s), " +
                       std::string(v1_transport::write_type_text(without_response)) + " write).";
    // Owed by a read given up before, or by the one this upload replaced.
    return Started{label, seq, std::exchange(command_ledger(state, id).quiet_owed, false)};
  });
  if (!started) co_return fail(started.error());
  const std::string label = started->label;
  const std::uint64_t seq = started->seq;

  // The flag was already cleared when it was read above, so the debt is paid by one wait and not
  // again by the next upload.
  if (started->quiet_owed) {
    // The controller may still be sending the reply of the read given up: its
    // status would acknowledge BEGIN, and every stage after would be taken
    // for the answer of the one before.
    co_await wait_until_legacy_quiet(service, id);
    auto dropped = service.with_ble_state([&](BleServiceState& state) { drop_unclaimed(state, id, command); });
    if (!dropped) co_return fail(dropped.error());
  }

  // Starts as a refusal by the device; a stage overwrites it when it knows better, such as a
  // timeout or a lost link.
  EndCause cause = EndCause::device;
  auto outcome = co_await send_stages(service, peripheral, characteristic, id, label, request, *chunks,
                                      without_response, &cause);

  if (outcome) {
    co_return service.with_ble_state([&](BleServiceState& state) {
      state.response_buffers.erase(id);
      state.msgpack_buffers.erase(id);
      state.set_show_uploads.erase(id);
      if (auto* session = find_session(state, id)) {
        // The reply and the end are recorded in the same callback as the snapshot, so the answer
        // shows the finished upload together with its reply.
        record_reply(state, *session, command, *outcome, seq);
        // If the upload is no longer the session's pending command, there is nothing to end there,
        // and its end is recorded directly under its number.
        if (!end_pending_seq(state, *session, seq, true, EndCause::device)) {
          record_end(state, id, seq, command, true, EndCause::device);
        }
      }
      state.last_event = command + " upload completed for " + label + " (" + size + " byte(s) saved).";
      // The snapshot is tagged with the upload's number, so the caller can match it to this send
      // and not to another with the same word.
      auto answer = snapshot(state);
      answer.sent = SentCommand{seq, command};
      return answer;
    });
  }

  std::string final_text = outcome.error();
  auto upload_open = service.with_ble_state(
      [&](const BleServiceState& state) { return state.set_show_uploads.contains(id); });
  if (!upload_open) co_return fail(upload_open.error());
  // With the link gone the controller has dropped the upload itself, and
  // nothing would answer the cancel.
  if (*upload_open) {
    const SetShowUploadStage cancel{Kind::cancel, 0};
    // No cause is passed, so trouble with the cancel can't replace the cause of the original
    // failure; its text is only appended as a cleanup note.
    auto cancelled = co_await send_set_show_upload_stage(
        service, peripheral, characteristic, id, label, cancel,
        v1_transport::build_set_show_upload_cancel_command(request),
        "Cancelling failed " + command + " upload to " + label + ".", without_response);
    if (!cancelled) final_text += " Cleanup note: " + cancelled.error();
  }
  // Runs after the cancel, which needs the tracker in order to be sent and answered. It also puts
  // the failure back as the last event, over the cancel's progress text.
  auto cleaned = service.with_ble_state([&](BleServiceState& state) {
    state.response_buffers.erase(id);
    state.msgpack_buffers.erase(id);
    state.set_show_uploads.erase(id);
    if (auto* session = find_session(state, id)) end_pending_seq(state, *session, seq, false, cause, final_text);
    state.last_event = final_text;
  });
  if (!cleaned) co_return fail(cleaned.error());
  // The page reads the cause from the first phrase; the end keeps the bare sentence.
  switch (cause) {
    case EndCause::device: co_return fail(rejection(kRefused, final_text));
    case EndCause::timeout: co_return fail(rejection(kTimedOut, final_text));
    case EndCause::link: co_return fail(rejection(kLinkDown, final_text));
    // Any other cause has no leading phrase here, so the sentence goes out bare.
    default: co_return fail(final_text);
  }
}

}  // namespace zelvo::device_service
