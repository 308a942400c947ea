#pragma once

// What a legacy text controller's status and data notifications do to the
// device's session: finishing the pending command, collecting replies that span
// several notifications, turning MessagePack replies into JSON text, keeping a
// reply that overtook its command, and acknowledging the stages of a staged
// show upload.
//
// Every operation here runs with the state lock held by the caller, one
// notification at a time. None of them waits, writes to a device or emits an
// event; they change the state and write the last-event text and log lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device_service/state.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

// A device's reply buffers (the text and the MessagePack buffer together) may
// hold this much; past it the reply is dropped rather than kept growing under
// the state lock.
inline constexpr std::size_t kMaxLegacyReplyBytes = std::size_t{4} * 1024 * 1024;

struct LegacyReplyLimits {
  std::size_t max_reply_bytes = kMaxLegacyReplyBytes;
};

// The command words whose reply is one JSON object that may span several data
// notifications (exact, case-sensitive).
bool command_expects_chunked_data(std::string_view word);

// The chunked words and the words answered by one data notification; any other
// word is finished by its "OK" status alone.
bool command_expects_data_response(std::string_view word);

// The text, trimmed, is a non-empty JSON object (begins with "{", ends with "}"
// and parses). An array or a scalar never counts. This reads the whole text:
// a reply that grows is followed by a v1_transport::JsonObjectTracker instead,
// whose verdict is always this one's.
bool looks_like_complete_json(std::string_view text);

// looks_like_complete_json of the device's early data (the session's
// `early_data_payload`), from what was read of it as it arrived.
bool early_data_complete(BleServiceState& state, const std::string& device_id, std::string_view early);

// The early data begins the device's text reply buffer, with what was read of it.
void continue_reply_from_early_data(BleServiceState& state, const std::string& device_id, std::string early);

// A MessagePack reply that a status word finished, taken out of the state to
// be converted without the state lock held: its JSON text can take a while
// (up to a few hundred milliseconds at the buffer limit) and every send, quick
// write and snapshot poll would wait for it.
struct MsgpackReplyToConvert {
  std::string device_id;
  std::string command;
  bool chunked = false;
  // The number of the command it answers: a command sent since, even with
  // the same word, is another command.
  std::uint64_t command_number = 0;
  Bytes bytes;
  std::size_t max_text = 0;
};

// One status notification (decoded as UTF-8 and trimmed by the listener). The
// limits bound the JSON text a MessagePack reply it finishes converts to. Given
// `deferred`, such a reply is handed there instead of converted (the command
// stays pending meanwhile) and is finished by finish_msgpack_reply.
void apply_status_notification(BleServiceState& state, const std::string& device_id, std::string_view status_text,
                               const LegacyReplyLimits& limits = {}, std::optional<MsgpackReplyToConvert>* deferred = nullptr);

// Completes the command with the converted reply (or its failure) if the
// command it was taken for is still the pending one; otherwise logs that it
// was dropped and changes nothing.
void finish_msgpack_reply(BleServiceState& state, const MsgpackReplyToConvert& taken, Result<std::string> converted);

// Whether a data notification belongs to a MessagePack reply. Each reply is
// classed once, by the first byte of its first notification: a MessagePack
// map or array header (0x80-0x9f, 0xdc-0xdf) begins a MessagePack reply,
// anything else a text one (data also carries progress and error texts, which
// may begin with a byte that would be a MessagePack number). Every later
// notification until that reply ends continues it, whatever its bytes: a cut
// may fall inside a character or inside a MessagePack value.
bool legacy_data_is_msgpack(const BleServiceState& state, const std::string& device_id, ByteView value);

// One data notification of a text reply, untrimmed. Its bytes need not be
// UTF-8 on their own: a reply is read as text only when it is UTF-8 whole.
void apply_data_notification(BleServiceState& state, const std::string& device_id, std::string_view data_text,
                             const LegacyReplyLimits& limits = {});

// Called after the listener appended one data notification's bytes to the
// device's entry in `msgpack_buffers`; the bytes are decoded when "OK" arrives.
void apply_msgpack_data_arrived(BleServiceState& state, const std::string& device_id,
                                const LegacyReplyLimits& limits = {});

// The placeholder `earlyDataPayload` holds while an overtaking MessagePack
// reply waits in `msgpack_buffers`.
inline constexpr std::string_view kEarlyMsgpackMarker = "__msgpack__";

}  // namespace zelvo::device_service
