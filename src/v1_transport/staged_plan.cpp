/*
 * Breaks a whole-file command into the ordered pieces of a staged upload. Parsing yields a request
 * of command word, path and payload, which becomes either binary frames for the secure upload or
 * BEGIN, CHUNK, END and CANCEL texts for the legacy one. Both forms announce the payload's length
 * in bytes first and number their chunks from 0. They cut differently: the secure form at fixed
 * byte counts, the legacy form only between UTF-8 characters, since its pieces are text.
 */
#include "v1_transport/staged_plan.hpp"

#include <algorithm>
#include <limits>

#include "adoption/framing/frame.hpp"
#include "platform/json/json.hpp"
#include "v1_transport/command_text.hpp"
#include "v1_transport/requests.hpp"
#include "v1_transport/write_type.hpp"

namespace zelvo::v1_transport {
namespace {

using platform::json::Json;

// UTF-8 continuation bytes have the bit form 10xxxxxx. In "é" (C3 A9) the mask turns C3 into C0, a
// first byte, and A9 into 80, a continuation.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Looks only at the first character after white space. That is enough to tell content from a name,
// but it does not show that the content is valid JSON.
bool starts_with_brace(std::string_view text) { return trim_white_space(text).starts_with('{'); }

}  // namespace

// A blank name comes out as "/" alone.
std::string normalize_set_show_filename(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.starts_with('/')) return std::string(trimmed);
  return "/" + std::string(trimmed);
}

std::optional<SetShowUploadRequest> parse_file_upload_request(std::string_view word,
                                                              std::string_view text) {
  // substr may start exactly at the end of the text and then gives an empty view, so a text that
  // is only the word returns none here instead of throwing.
  if (!text.starts_with(word) || text.substr(word.size(), 1) != ":") return std::nullopt;
  const std::string_view rest = text.substr(word.size() + 1);
  // Stage texts must be ruled out before the name is split off: "CHUNK:{}" would otherwise be read
  // as a file named "/CHUNK" with the content "{}".
  if (rest == "END" || rest == "CANCEL" || rest.starts_with("BEGIN:") ||
      rest.starts_with("CHUNK:")) {
    return std::nullopt;
  }
  // Tested before the search for a colon, because JSON has colons of its own: {"a":1} would
  // otherwise be split after "a" and rejected.
  if (starts_with_brace(rest)) {
    return SetShowUploadRequest{std::string(word), word == "SET_SHOW" ? "/show.json" : "/file.json",
                                std::string(rest)};
  }
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The first colon ends the name, so a name cannot contain one: "a:b:{}" leaves the content
  // "b:{}", which is refused.
  const std::string_view content = rest.substr(colon + 1);
  if (!starts_with_brace(content)) return std::nullopt;
  return SetShowUploadRequest{std::string(word), normalize_set_show_filename(rest.substr(0, colon)),
                              std::string(content)};
}

Result<V1StagedUploadPlan> plan_v1_staged_upload(std::string_view command_name,
                                                 const SetShowUploadRequest& request,
                                                 const StagedUploadOps& ops) {
  const std::string& payload = request.payload;
  // The begin frame carries the length as 32 bits, and this check is what keeps the casts of the
  // length and the chunk index below from losing bits.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("v1 " + std::string(command_name) + " payload exceeds u32 total_len budget");
  }
  V1StagedUploadPlan plan;
  plan.payload_length = payload.size();
  // Rounds up: 401 bytes give (401 + 199) / 200 = 3 chunks of 200, 200 and 1 bytes. An empty
  // payload gives 0 chunks, leaving just the begin and end frames.
  plan.chunk_count = (payload.size() + kV1ChunkSize - 1) / kV1ChunkSize;

  // Keys sorted ("path" before "storage"), compact, the path through the writer.
  const Json metadata = command_name == "SAVE_FILE"
                            ? Json{{"path", request.path}, {"storage", "sd"}}
                            : Json{{"filename", request.path}};
  const std::string metadata_text = platform::json::dump_sorted(metadata);

  plan.frames.reserve(plan.chunk_count + 2);
  plan.frames.push_back({"begin", ops.begin,
                         encode_upload_begin(ops.begin, as_bytes(metadata_text),
                                             static_cast<std::uint32_t>(payload.size()))});
  const ByteView bytes = as_bytes(payload);
  for (std::size_t k = 0; k < plan.chunk_count; ++k) {
    const std::size_t start = k * kV1ChunkSize;
    const ByteView chunk = bytes.subspan(start, std::min(kV1ChunkSize, bytes.size() - start));
    // The label counts from 1 for readers while the frame carries the index from 0, so "chunk 1/3"
    // has sequence number 0.
    plan.frames.push_back(
        {"chunk " + std::to_string(k + 1) + "/" + std::to_string(plan.chunk_count), ops.chunk,
         encode_upload_chunk(ops.chunk, static_cast<std::uint32_t>(k), chunk)});
  }
  plan.frames.push_back({"end", ops.end, adoption::framing::encode_frame(ops.end, {})});
  // Kept apart from `frames`, so that sending those in order never cancels the upload.
  plan.cancel = {"cancel", ops.cancel, adoption::framing::encode_frame(ops.cancel, {})};
  return plan;
}

std::optional<SetShowUploadRequest> legacy_staged_upload_request(std::string_view name,
                                                                 std::string_view text) {
  constexpr std::string_view kSaveFilePrefix = "SAVE_FILE:";
  if (name == "SAVE_FILE" && text.starts_with(kSaveFilePrefix)) {
    auto request = parse_file_upload_request("SAVE_FILE", text);
    // The word is changed only after parsing, because the parser picks the default path by the
    // word it is given.
    if (request) request->command = "SET_SHOW";
    return request;
  }
  if (name == "SET_SHOW") return parse_file_upload_request("SET_SHOW", text);
  if (name != "SAVE_FILE") return std::nullopt;
  // A SAVE_FILE whose text does not begin with the exact prefix (typed in lower
  // case, say) is read whole as the rest of a SET_SHOW text.
  return parse_file_upload_request("SET_SHOW", "SET_SHOW:" + std::string(text));
}

std::string build_set_show_upload_begin_command(const SetShowUploadRequest& request) {
  return request.command + ":BEGIN:" + request.path + ":" + std::to_string(request.payload.size());
}

Result<std::vector<std::string>> build_set_show_upload_chunk_commands(
    const SetShowUploadRequest& request, bool without_response) {
  const std::size_t budget =
      without_response ? kLegacyBudgetWithoutResponse : kLegacyBudgetWithResponse;
  const std::string& payload = request.payload;
  std::vector<std::string> chunks;
  std::size_t start = 0;
  // The prefix is rebuilt for each piece because its index grows. With a budget of 509,
  // "SET_SHOW:CHUNK:9:" takes 17 bytes and leaves 492 for payload; index 10 leaves 491.
  for (std::size_t index = 0; start < payload.size(); ++index) {
    std::string command = request.command + ":CHUNK:" + std::to_string(index) + ":";
    if (command.size() > budget) {
      return fail(request.command + " chunk prefix for index " + std::to_string(index) +
                  " exceeds the " + std::string(write_type_text(without_response)) +
                  " BLE payload budget.");
    }
    // The check above keeps this unsigned subtraction from wrapping round to a huge room.
    const std::size_t room = budget - command.size();
    if (room == 0) return fail("SET_SHOW chunk budget is zero bytes.");
    // When the cut would fall inside a character, `end` steps back to that character's first byte.
    // With a room of 10 and a two-byte character at bytes 9 and 10, `end` goes from 10 to 9 and
    // the character opens the next piece.
    std::size_t end = std::min(start + room, payload.size());
    while (end < payload.size() && end > start && is_continuation_byte(payload[end])) --end;
    // No character boundary lies within the room, as with a long run of continuation bytes.
    // Without this exit `start` would not advance and the loop would not end.
    if (end == start) return fail("Unable to split SET_SHOW payload on a UTF-8 boundary.");
    command.append(payload, start, end - start);
    chunks.push_back(std::move(command));
    start = end;
  }
  return chunks;
}

std::string build_set_show_upload_end_command(const SetShowUploadRequest& request) {
  return request.command + ":END";
}

std::string build_set_show_upload_cancel_command(const SetShowUploadRequest& request) {
  return request.command + ":CANCEL";
}

}  // namespace zelvo::v1_transport
