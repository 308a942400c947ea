#include "device_service/legacy_notifications.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/encoding/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "v1_transport/command_text.hpp"
#include "v1_transport/log_preview.hpp"
#include "v1_transport/msgpack_reply.hpp"

namespace zelvo::device_service {

namespace {

using v1_transport::trim_white_space;

// Replies that are one JSON object, possibly spread over several notifications.
constexpr std::array<std::string_view, 9> kChunkedWords = {
    "GET_SHOW",        "GET_SYSTEM",      "LIST_FILES",
    "GET_TRIGGER",     "GET_WARNINGS",    "GET_CONTROLLER",
    "GET_DIAGNOSTICS", "LORA_GET_SYSTEM", "LORA_GET_CONTROLLER",
};

// Replies that are one data notification.
constexpr std::array<std::string_view, 19> kSingleDataWords = {
    "GET_OUTPUT_AMPERAGE", "GET_OUTPUT_SETTINGS", "SCAN_WIFI",
    "PROG_LIST",           "OTA_BEGIN",           "GET_VOLUME",
    "GET_STORAGE",         "PROG_STATUS",         "CLOUD_STATUS",
    "GET_I2S_GAIN",        "DOWNLOAD_FILE",       "GET_WIFI",
    "SET_WIFI",            "GET_MD5S",            "GET_TIME",
    "SET_TIME",            "GET_IOT_STATUS",      "GET_WIFI_STATUS",
    "GET_AUDIO_STATE",
};

bool is_upload_word(const std::optional<std::string>& pending) {
  return pending && (*pending == "SET_SHOW" || *pending == "SAVE_FILE");
}

std::string upload_command(const SetShowUploadTracker& tracker) {
  return tracker.command.empty() ? std::string("SET_SHOW") : tracker.command;
}

std::string stage_label(const SetShowUploadTracker& tracker) {
  return tracker.stage ? tracker.stage->label() : std::string("upload");
}

SetShowUploadTracker* upload_tracker(BleServiceState& state, const std::string& device_id) {
  auto it = state.set_show_uploads.find(device_id);
  return it == state.set_show_uploads.end() ? nullptr : &it->second;
}

void remove_buffers(BleServiceState& state, const std::string& device_id) {
  state.response_buffers.erase(device_id);
  state.response_trackers.erase(device_id);
  state.msgpack_buffers.erase(device_id);
}

// The device's text reply, taken out with what was read of it.
std::optional<std::string> take_response_buffer(BleServiceState& state, const std::string& device_id) {
  state.response_trackers.erase(device_id);
  auto node = state.response_buffers.extract(device_id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

// Ends the command with the device's status and drops whatever was collected
// for it; the last reply stays.
void end_on_status(BleServiceState& state, BleDeviceSession& session, bool ok, std::string detail) {
  end_pending_command(state, session, ok, EndCause::device, std::move(detail));
  remove_buffers(state, session.device_id);
}

// The command is finished with `reply`; the caller removes the buffers it names.
// A reply that could not be read still ends the command, as a failure.
void complete(BleServiceState& state, BleDeviceSession& session, const std::string& command, std::string reply,
              bool ok = true, EndCause cause = EndCause::device, std::string detail = {}) {
  record_reply(state, session, command, std::move(reply));
  end_pending_command(state, session, ok, cause, std::move(detail));
}

// The command is finished with a text reply, read as text only when it is
// UTF-8 throughout: the controller's notifications may cut it inside a
// character, so only the whole is checked. Otherwise it ends unreadable.
bool complete_text(BleServiceState& state, BleDeviceSession& session, const std::string& command, std::string reply) {
  if (platform::encoding::is_valid_utf8(std::string_view(reply))) {
    complete(state, session, command, std::move(reply));
    return true;
  }
  std::string text = "Completed " + command + " response from " + session.label() +
                     " with an empty payload: its text is not valid UTF-8.";
  complete(state, session, command, std::string(), false, EndCause::unreadable, text);
  platform::log::out("ble", text);
  state.last_event = std::move(text);
  return false;
}

// A reply completed by its data owes the status word still on its way, unless
// that status came already (before the data, or overtaking the write).
void owe_status_after_reply(BleServiceState& state, const std::string& device_id, bool status_seen) {
  if (!status_seen) state.legacy_status_owed.insert(device_id);
}

std::size_t buffered_bytes(const BleServiceState& state, const std::string& device_id) {
  std::size_t total = 0;
  if (auto it = state.response_buffers.find(device_id); it != state.response_buffers.end()) total += it->second.size();
  if (auto it = state.msgpack_buffers.find(device_id); it != state.msgpack_buffers.end()) total += it->second.size();
  return total;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1024} * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " byte(s)";
}

// `what` ("the GET_SHOW reply from Stage left") given up for its size; `form`
// names what passed the limit when it was not the bytes received.
std::string too_large_text(const std::string& what, const LegacyReplyLimits& limits, std::string_view form = {}) {
  return "Dropped " + what + ": the reply was too large (over " + size_text(limits.max_reply_bytes) +
         std::string(form) + ").";
}

// A device that keeps sending without ever finishing its reply would otherwise
// grow the buffers without bound, and every chunk is re-examined under the state
// lock. Past the limit the reply is given up: the buffers go, the command is no
// longer pending, and a staged upload waiting on the stage learns it failed.
bool drop_if_oversized(BleServiceState& state, const std::string& device_id, const LegacyReplyLimits& limits) {
  if (buffered_bytes(state, device_id) <= limits.max_reply_bytes) return false;
  remove_buffers(state, device_id);
  BleDeviceSession* session = find_session(state, device_id);
  const std::string label = session ? session->label() : device_id;
  const std::string what = session && session->pending_command
                               ? "the " + *session->pending_command + " reply from " + label
                               : "data from " + label;
  std::string text = too_large_text(what, limits);
  if (session) {
    if (session->early_data_payload == kEarlyMsgpackMarker) session->early_data_payload.reset();
    if (SetShowUploadTracker* tracker = upload_tracker(state, device_id);
        tracker && is_upload_word(session->pending_command)) {
      tracker->outcome = SetShowUploadOutcome{.acknowledged = false, .text = text, .cause = EndCause::oversized};
    }
    end_pending_command(state, *session, false, EndCause::oversized, text);
  }
  platform::log::out("ble", text);
  state.last_event = std::move(text);
  return true;
}

// The end of a MessagePack reply once converted. A corrupt reply still
// finishes the command (with an empty payload) so the page stops waiting, but
// the decoder's complaint is kept for the last-event text. The converted text
// is held to the same limit as the bytes received: it stays as the session's
// last reply and goes to the page with every snapshot.
void complete_converted(BleServiceState& state, BleDeviceSession& session, const std::string& command, bool chunked,
                        std::size_t max_text, Result<std::string> converted) {
  const std::string label = session.label();
  if (!converted && converted.error() == v1_transport::kMsgpackTextTooLarge) {
    // Given up as an oversized reply is, never completed with a cut text.
    std::string text = too_large_text("the " + command + " reply from " + label,
                                      LegacyReplyLimits{.max_reply_bytes = max_text}, " as JSON");
    end_pending_command(state, session, false, EndCause::oversized, text);
    platform::log::out("ble", text);
    state.last_event = std::move(text);
    return;
  }
  if (!converted) {
    platform::log::out("msgpack", "decode error for " + command + " from " + label + ": " + converted.error());
    std::string text = "Completed " + command + " response from " + label +
                       " with an empty payload: its MessagePack data could not be decoded (" + converted.error() + ").";
    complete(state, session, command, std::string(), false, EndCause::unreadable, text);
    state.last_event = std::move(text);
    return;
  }
  const std::size_t n = converted->size();
  complete(state, session, command, std::move(*converted));
  state.last_event = "Completed " + command + " response from " + label + " (" + std::to_string(n) +
                     (chunked ? " byte(s), finalized on OK status)." : " byte(s), msgpack).");
}

// Takes the device's MessagePack buffer out and converts it, or, given
// `deferred`, hands it there to be converted once the state lock is released.
// The listener defers. The send's bookkeeping, which can find a whole reply and
// its status that both overtook the write, converts here under the lock: that
// race is rare, and the capped text bounds it to one buffer's conversion.
void complete_from_msgpack(BleServiceState& state, BleDeviceSession& session, const std::string& command,
                           bool chunked, const LegacyReplyLimits& limits, std::optional<MsgpackReplyToConvert>* deferred) {
  auto node = state.msgpack_buffers.extract(session.device_id);
  if (deferred) {
    const auto& taken = deferred->emplace(MsgpackReplyToConvert{
        .device_id = session.device_id,
        .command = command,
        .chunked = chunked,
        .command_number = pending_seq(state, session.device_id).value_or(0),
        .bytes = std::move(node.mapped()),
        .max_text = limits.max_reply_bytes,
    });
    state.last_event = "Converting the " + command + " reply from " + session.label() + " (" +
                       std::to_string(taken.bytes.size()) + " byte(s) of MessagePack).";
    return;
  }
  complete_converted(state, session, command, chunked, limits.max_reply_bytes,
                     v1_transport::decode_msgpack_buffer(node.mapped(), limits.max_reply_bytes));
}

// The status word of a staged upload stage. Both the status and the data
// notification must arrive before the stage has an outcome; either may be first.
void apply_upload_status(BleServiceState& state, BleDeviceSession& session, SetShowUploadTracker& tracker,
                         const std::string& status) {
  const std::string label = session.label();
  const std::string command = upload_command(tracker);
  const std::string stage = stage_label(tracker);
  tracker.last_status = status;
  if (!tracker.last_data) {
    state.last_event = status == "OK" ? label + " acknowledged " + command + " " + stage +
                                            "; waiting for upload progress data."
                                      : label + " reported ERROR while handling " + command + " " + stage +
                                            "; waiting for upload error details.";
    return;
  }
  record_reply(state, session, command, *tracker.last_data);
  if (status == "OK") {
    tracker.outcome = SetShowUploadOutcome{.acknowledged = true, .text = *tracker.last_data};
    state.last_event = label + " acknowledged " + command + " " + stage + ".";
    return;
  }
  std::string error = label + " reported an error while handling " + command + " " + stage + ": " + *tracker.last_data;
  tracker.outcome = SetShowUploadOutcome{.acknowledged = false, .text = error};
  state.last_event = std::move(error);
}

void apply_upload_data(BleServiceState& state, BleDeviceSession& session, SetShowUploadTracker& tracker,
                       std::string trimmed) {
  const std::string label = session.label();
  const std::string command = upload_command(tracker);
  const std::string stage = stage_label(tracker);
  if (!platform::encoding::is_valid_utf8(std::string_view(trimmed))) trimmed = platform::encoding::utf8_lossy(trimmed);
  tracker.last_data = trimmed;
  record_reply(state, session, command, trimmed);
  if (!tracker.last_status) {
    state.last_event = "Received " + command + " " + stage + " progress from " + label + " (" +
                       std::to_string(trimmed.size()) + " byte(s)); waiting for status acknowledgement.";
    return;
  }
  if (*tracker.last_status == "OK") {
    tracker.outcome = SetShowUploadOutcome{.acknowledged = true, .text = std::move(trimmed)};
    state.last_event = label + " acknowledged " + command + " " + stage + ".";
    return;
  }
  std::string error = label + " reported an error while handling " + command + " " + stage + ": " + trimmed;
  tracker.outcome = SetShowUploadOutcome{.acknowledged = false, .text = error};
  state.last_event = std::move(error);
}

bool is_progress_reply(std::string_view trimmed) {
  const auto parsed = platform::json::parse_outside(trimmed);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& value = *parsed;
  const auto status = value.find("status");
  if (status == value.end() || !status->is_string()) return false;
  const auto& word = status->get_ref<const std::string&>();
  return word == "progress" || word == "downloading";
}

// The status of a quick write, when the next status owed is one: the oldest
// quick write still owed, and no legacy command written before it still
// waiting. A command written before the quick write is answered first, unless
// it is a read waiting for its reply: the controller answers each
// write as it takes it, and a read's status follows its reply, which can be
// paced over many notifications or come late. Taken for the read, the quick
// write's status would cut that reply (or end it with nothing) and leave the
// rest of it to be taken into the next command's.
bool take_quick_status(BleServiceState& state, const BleDeviceSession& session, const std::string& status) {
  const std::string& id = session.device_id;
  auto owed = state.quick_status_owed.find(id);
  if (owed == state.quick_status_owed.end() || owed->second.empty()) return false;
  const bool command_waits = session.pending_command || state.legacy_sends_in_flight.contains(id);
  const auto command = state.legacy_command_numbers.find(id);
  const bool quick_went_first =
      command != state.legacy_command_numbers.end() && owed->second.front().seq < command->second;
  // A status that came before the read was pending may have been either (a
  // quick write sent while the read's write was under way): the read then
  // keeps the order of the writes.
  const bool read_answering = session.pending_command && command_expects_data_response(*session.pending_command) &&
                              !command_ledger(state, id).pending_status_seen;
  // A stage of an upload has one status of its own: one more, before the next
  // stage is written, answers a quick write written after it. Taken for the
  // stage, it would leave the quick write owed, and that would take the next
  // stage's own status.
  const auto upload = state.set_show_uploads.find(id);
  const bool stage_answered = is_upload_word(session.pending_command) && upload != state.set_show_uploads.end() &&
                              upload->second.stage && upload->second.last_status;
  if (command_waits && !quick_went_first && !read_answering && !stage_answered) return false;
  SentCommand quick = std::move(owed->second.front());
  owed->second.pop_front();
  if (owed->second.empty()) state.quick_status_owed.erase(owed);
  const std::string label = session.label();
  const bool ok = status == "OK";
  const std::string what = ok ? " acknowledged a quick command" : " reported ERROR for a quick command";
  state.last_event = session.pending_command ? label + what + "; " + *session.pending_command + " is still waiting."
                                             : label + what + ".";
  record_end(state, id, quick.seq, quick.command, ok, EndCause::device,
             ok ? std::string() : label + " reported an error while handling " + quick.command + ".");
  return true;
}

// Statuses come in the order of the writes: data answering a command written
// after a quick write means the quick write's status is not coming any more,
// and left owed it would swallow that command's own status.
void forgive_quick_statuses_before(BleServiceState& state, const std::string& device_id, std::uint64_t seq) {
  auto owed = state.quick_status_owed.find(device_id);
  if (owed == state.quick_status_owed.end()) return;
  const auto forgiven = std::erase_if(owed->second, [&](const SentCommand& quick) { return quick.seq < seq; });
  if (forgiven > 0) {
    platform::log::out("ble", std::to_string(forgiven) + " quick command status(es) of " + device_id +
                                  " never came; a later command's data did");
  }
  if (owed->second.empty()) state.quick_status_owed.erase(owed);
}

// The status "OK" for a command P that expects data.
void finish_on_ok(BleServiceState& state, BleDeviceSession& session, const std::string& command,
                  const LegacyReplyLimits& limits, std::optional<MsgpackReplyToConvert>* deferred) {
  const bool chunked = command_expects_chunked_data(command);
  const std::string label = session.label();
  const std::string& id = session.device_id;
  if (state.msgpack_buffers.contains(id)) {
    complete_from_msgpack(state, session, command, chunked, limits, deferred);
    return;
  }
  if (!chunked) {
    // This is the reply's status: when the data completes it, nothing more is owed.
    command_ledger(state, id).pending_status_seen = true;
    state.last_event = label + " acknowledged " + command + "; waiting for data notifications.";
    return;
  }
  if (auto buffer = take_response_buffer(state, id)) {
    std::string reply(trim_white_space(*buffer));
    const std::size_t n = reply.size();
    if (!complete_text(state, session, command, std::move(reply))) return;
    state.last_event =
        "Completed " + command + " response from " + label + " (" + std::to_string(n) + " byte(s), finalized on OK status).";
    return;
  }
  complete(state, session, command, std::string());
  platform::log::out("ble", command + " OK with no buffered data from " + label +
                                " \u2014 finalising as empty response.");
  state.last_event = command + " OK with no data from " + label + " \u2014 treated as empty response.";
}

}  // namespace

bool command_expects_chunked_data(std::string_view word) {
  return std::ranges::find(kChunkedWords, word) != kChunkedWords.end();
}

bool command_expects_data_response(std::string_view word) {
  return command_expects_chunked_data(word) || std::ranges::find(kSingleDataWords, word) != kSingleDataWords.end();
}

bool looks_like_complete_json(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.front() != '{' || trimmed.back() != '}') return false;
  // The parser takes a NUL byte for the end of its input, and would pass
  // "{...}\0" followed by anything; JSON text never holds one.
  return trimmed.find('\0') == std::string_view::npos && nlohmann::json::accept(trimmed);
}

bool early_data_complete(BleServiceState& state, const std::string& device_id, std::string_view early) {
  return state.early_data_trackers[device_id].update(early);
}

void continue_reply_from_early_data(BleServiceState& state, const std::string& device_id, std::string early) {
  auto read = state.early_data_trackers.extract(device_id);
  state.response_trackers[device_id] = read ? read.mapped() : v1_transport::JsonObjectTracker();
  state.response_buffers[device_id] = std::move(early);
}

void apply_status_notification(BleServiceState& state, const std::string& device_id, std::string_view status_text,
                               const LegacyReplyLimits& limits, std::optional<MsgpackReplyToConvert>* deferred) {
  const std::string status(trim_white_space(status_text));
  BleDeviceSession* session = find_session(state, device_id);
  if (!session) {
    state.last_event = "Received status update from unknown device " + device_id + ": " + status;
    return;
  }
  const std::string label = session->label();

  if ((status == "OK" || status == "ERROR") && take_quick_status(state, *session, status)) return;

  // The first status word after a reply completed by its data is that reply's
  // (also when an upload has started since: taken for its stage, it would
  // acknowledge that stage early, and every stage after it by the answer of
  // the one before).
  const bool owed = (status == "OK" || status == "ERROR") && state.legacy_status_owed.erase(device_id) > 0;

  if (owed && !state.response_buffers.contains(device_id) && !state.msgpack_buffers.contains(device_id)) {
    // Nothing of a newer reply has come before it, so this status ends the
    // reply already completed. Taken for the command sent since, an OK would
    // acknowledge that command early or complete it with nothing, an ERROR
    // would fail it.
    const auto& pending = session->pending_command;
    const std::string what = status == "OK" ? " acknowledged its last reply" : " reported ERROR after its last reply";
    state.last_event = pending ? label + what + "; " + *pending + " is still waiting." : label + what + ".";
    return;
  }

  if (status == "OK" || status == "ERROR") {
    if (SetShowUploadTracker* tracker = upload_tracker(state, device_id);
        tracker && is_upload_word(session->pending_command)) {
      // The upload sender owns the command and the buffers until the upload ends.
      apply_upload_status(state, *session, *tracker, status);
      return;
    }
  }

  if (status == "ERROR" && !session->pending_command) {
    // Like an early OK, it may answer the command being written: that
    // command takes it when it becomes pending, or drops it as stale.
    remove_buffers(state, device_id);
    if (session->early_data_payload == kEarlyMsgpackMarker) session->early_data_payload.reset();
    command_ledger(state, device_id).early_error = true;
    state.last_event = "[race] Early ERROR from " + label + " stashed \u2014 pending_command not yet set.";
    platform::log::out("race", "Early ERROR from " + label + " stashed");
    return;
  }

  if (status == "ERROR") {
    std::string text = label + " reported an error while handling " + *session->pending_command + ".";
    end_on_status(state, *session, false, text);
    state.last_event = std::move(text);
    return;
  }

  if (status != "OK") {
    state.last_event = label + " status update: " + status;
    return;
  }

  if (!session->pending_command) {
    // The status of a MessagePack reply that overtook its command: the bytes
    // stay for that command, which takes them when it becomes pending.
    if (session->early_data_payload == kEarlyMsgpackMarker) {
      session->buffered_response_kind.reset();
    } else {
      end_on_status(state, *session, true, {});
    }
    session->early_ok = true;
    state.last_event = "[race] Early OK from " + label + " stashed \u2014 pending_command not yet set.";
    platform::log::out("race", "Early OK from " + label + " stashed");
    return;
  }

  const std::string pending = *session->pending_command;
  if (!command_expects_data_response(pending)) {
    end_on_status(state, *session, true, {});
    state.last_event = label + " acknowledged " + pending + ".";
    return;
  }
  finish_on_ok(state, *session, pending, limits, deferred);
}

void finish_msgpack_reply(BleServiceState& state, const MsgpackReplyToConvert& taken, Result<std::string> converted) {
  BleDeviceSession* session = find_session(state, taken.device_id);
  if (!session || session->pending_command != taken.command ||
      pending_seq(state, taken.device_id) != taken.command_number) {
    // Ended or replaced while it was converted: the text answers nothing now.
    platform::log::out("msgpack", "dropped the converted " + taken.command + " reply from " +
                                      (session ? session->label() : taken.device_id) +
                                      ": the command it answers is no longer pending");
    return;
  }
  complete_converted(state, *session, taken.command, taken.chunked, taken.max_text, std::move(converted));
}

void apply_data_notification(BleServiceState& state, const std::string& device_id, std::string_view data_text,
                             const LegacyReplyLimits& limits) {
  BleDeviceSession* session = find_session(state, device_id);
  if (!session) {
    state.last_event = "Received data from unknown device " + device_id + ".";
    return;
  }
  const std::string label = session->label();

  if (!session->pending_command) {
    // A reply spread over several notifications can overtake its write whole
    // or in part: its pieces are kept together until the command is pending
    // (a piece alone, taken for the reply, is a cut-off object). A complete
    // object starts afresh, as does a piece that would pass the reply limit.
    auto& early = session->early_data_payload;
    auto& tracker = state.early_data_trackers[device_id];
    const bool continues = early && *early != kEarlyMsgpackMarker && !tracker.update(*early) &&
                           early->size() + data_text.size() <= limits.max_reply_bytes;
    if (continues) {
      early->append(data_text);
    } else {
      early = std::string(data_text);
      tracker = {};
    }
    (void)tracker.update(*early);
    state.last_event = "[race] Early data from " + label + " stashed \u2014 pending_command not yet set.";
    platform::log::out("race", "Early data from " + label + " stashed (" + std::to_string(data_text.size()) + " bytes)");
    return;
  }

  const std::string pending = *session->pending_command;
  std::string trimmed(trim_white_space(data_text));
  if (const auto seq = pending_seq(state, device_id)) forgive_quick_statuses_before(state, device_id, *seq);
  const bool status_seen = command_ledger(state, device_id).pending_status_seen;

  if (is_upload_word(session->pending_command)) {
    if (SetShowUploadTracker* tracker = upload_tracker(state, device_id)) {
      apply_upload_data(state, *session, *tracker, std::move(trimmed));
      return;
    }
  }

  if (!command_expects_chunked_data(pending)) {
    const std::string quoted = v1_transport::reply_log_form(pending, trimmed);
    if (is_progress_reply(trimmed)) {
      record_reply(state, *session, pending, trimmed);
      state.last_event = pending + " progress from " + label + ": " + trimmed + ".";
    } else {
      const std::size_t n = trimmed.size();
      const bool read = complete_text(state, *session, pending, std::move(trimmed));
      remove_buffers(state, device_id);
      owe_status_after_reply(state, device_id, status_seen);
      if (read) {
        state.last_event = "Completed " + pending + " response from " + label + " (" + std::to_string(n) + " byte(s)).";
      }
    }
    platform::log::out("data", pending + " from " + label + " \u2014 last_response_payload=" + quoted);
    return;
  }

  if (trimmed == "OK") {
    state.last_event = "Ignoring inline OK data notification from " + label + " while waiting for " + pending + ".";
    return;
  }
  session->buffered_response_kind = pending;

  // Only a notification with no bytes at all ends the reply: one of white space
  // alone can be the seam of a pretty-printed object and is kept.
  const bool end_marker = data_text.empty() || trimmed == "EOF" || trimmed == "END";
  if (!end_marker) {
    // A buffer that starts here starts a new reading: buffers are dropped in
    // many places, and what was read of an earlier reply must not carry over.
    auto [slot, begun] = state.response_buffers.try_emplace(device_id);
    auto& tracker = state.response_trackers[device_id];
    if (begun) tracker = {};
    slot->second.append(data_text);
    if (drop_if_oversized(state, device_id, limits)) return;
    // After the depth first returns to zero the verdict stands: a reply that
    // is no object then waits for its status word, its end marker or the cap.
    if (!tracker.update(slot->second)) {
      state.last_event = "Received " + pending + " data chunk from " + label + " (" +
                         std::to_string(data_text.size()) + " byte(s)).";
      return;
    }
  }

  const std::string collected = take_response_buffer(state, device_id).value_or(std::string());
  std::string reply(trim_white_space(collected));
  const std::size_t n = reply.size();
  const bool read = complete_text(state, *session, pending, std::move(reply));
  owe_status_after_reply(state, device_id, status_seen);
  if (!read) return;
  state.last_event = n == 0 ? "Completed " + pending + " response from " + label + " with an empty payload."
                            : "Completed " + pending + " response from " + label + " (" + std::to_string(n) +
                                  " byte(s)).";
}

bool legacy_data_is_msgpack(const BleServiceState& state, const std::string& device_id, ByteView value) {
  // A reply begun goes on in its own buffer, whatever the bytes of the piece.
  if (state.msgpack_buffers.contains(device_id)) return true;
  if (state.response_buffers.contains(device_id)) return false;
  if (const auto* session = find_session(state, device_id);
      session && !session->pending_command && session->early_data_payload &&
      *session->early_data_payload != kEarlyMsgpackMarker) {
    // Text that overtook its command and is not whole yet.
    const auto read = state.early_data_trackers.find(device_id);
    if (read == state.early_data_trackers.end() || !read->second.complete()) return false;
  }
  if (value.empty()) return false;
  const std::uint8_t first = value.front();
  return (first >= 0x80 && first <= 0x9f) || (first >= 0xdc && first <= 0xdf);
}

void apply_msgpack_data_arrived(BleServiceState& state, const std::string& device_id,
                                const LegacyReplyLimits& limits) {
  // Checked before the session lookup: the listener buffers bytes for any
  // device, and nothing else would ever bound a buffer without a session.
  if (drop_if_oversized(state, device_id, limits)) return;
  BleDeviceSession* session = find_session(state, device_id);
  if (!session) return;
  if (session->pending_command) {
    session->buffered_response_kind = session->pending_command;
  } else {
    session->early_data_payload = std::string(kEarlyMsgpackMarker);
  }
}

}  // namespace zelvo::device_service
