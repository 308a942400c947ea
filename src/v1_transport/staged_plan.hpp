#pragma once

// What a staged file upload sends, stage by stage: the frames of the secure
// upload and the command texts of the legacy one. Sending and acknowledgement
// waits belong to the device service.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "v1_transport/opcodes.hpp"

namespace zelvo::v1_transport {

// A whole-file command: "{command}:{json}" or "{command}:{name}:{json}".
struct SetShowUploadRequest {
  std::string command;  // the command word the text began with
  std::string path;     // always begins with "/"
  std::string payload;  // the content after the path (or the word), unaltered

  friend bool operator==(const SetShowUploadRequest&, const SetShowUploadRequest&) = default;
};

// The request of `text` for the command word `word`, which the text must begin
// with followed by ":" (case-sensitive). None for a stage typed by hand
// ("END", "CANCEL", "BEGIN:…", "CHUNK:…"), for a name without a colon after it,
// and for content that does not begin with "{" (after leading white space).
// Without a name the path is "/show.json" for SET_SHOW and "/file.json" for any
// other word.
std::optional<SetShowUploadRequest> parse_file_upload_request(std::string_view word,
                                                              std::string_view text);

// The name trimmed, with "/" put in front unless it already begins with one.
std::string normalize_set_show_filename(std::string_view name);

// ---- Secure staged upload ------------------------------------------------

inline constexpr std::size_t kV1ChunkSize = 200;

// One frame of a secure staged upload with the label its log lines and
// failure texts use ("begin", "chunk 2/3", "end", "cancel").
struct StagedFrame {
  std::string stage_label;
  std::uint8_t opcode = 0;
  Bytes frame;  // plaintext; the device service seals it
};

struct V1StagedUploadPlan {
  std::size_t payload_length = 0;
  std::size_t chunk_count = 0;
  // begin, every chunk in order, end: each acknowledged before the next goes.
  std::vector<StagedFrame> frames;
  // Sent once when any frame of `frames` fails; its outcome does not matter.
  StagedFrame cancel;
};

// The frames of `request` as a staged upload of `command_name`'s family. The
// begin frame carries {"path":P,"storage":"sd"} for SAVE_FILE and {"filename":P}
// otherwise, and the payload length; the payload goes in 200-byte chunks.
// Fails with "v1 {name} payload exceeds u32 total_len budget" from 2^32 bytes.
Result<V1StagedUploadPlan> plan_v1_staged_upload(std::string_view command_name,
                                                 const SetShowUploadRequest& request,
                                                 const StagedUploadOps& ops);

// ---- Legacy staged show upload -------------------------------------------

// Longest stage command text one legacy write carries.
inline constexpr std::size_t kLegacyBudgetWithoutResponse = 509;
inline constexpr std::size_t kLegacyBudgetWithResponse = 512;

// The request a legacy SET_SHOW, or SAVE_FILE over 512 bytes, uploads in stages.
// Legacy controllers stage only SET_SHOW, so a SAVE_FILE goes under that word;
// its path stays its own, and without one it is "/file.json" as on the secure
// path, never the controller's "/show.json". `name` is the command name, `text`
// the trimmed command text; none for any other name and for a text that is not
// a whole-file command.
std::optional<SetShowUploadRequest> legacy_staged_upload_request(std::string_view name,
                                                                 std::string_view text);

// "{command}:BEGIN:{path}:{size}" with the payload's byte length.
std::string build_set_show_upload_begin_command(const SetShowUploadRequest& request);

// "{command}:CHUNK:{i}:{piece}" for i = 0, 1, …: each at most 509 bytes (write
// without response) or 512 (with response), never splitting a UTF-8 character.
// An empty payload gives no chunks. Fails with "{command} chunk prefix for index
// {i} exceeds the {write type} BLE payload budget.", "SET_SHOW chunk budget is
// zero bytes." or "Unable to split SET_SHOW payload on a UTF-8 boundary.".
Result<std::vector<std::string>> build_set_show_upload_chunk_commands(
    const SetShowUploadRequest& request, bool without_response);

// "{command}:END" and "{command}:CANCEL".
std::string build_set_show_upload_end_command(const SetShowUploadRequest& request);
std::string build_set_show_upload_cancel_command(const SetShowUploadRequest& request);

}  // namespace zelvo::v1_transport
