#pragma once

// A text file written to a controller in stages over one connection: begin
// (name, size, MD5) → transfer id, numbered chunks, end → the controller's MD5.
// The whole transfer holds the endpoint's lane, stepping aside between two of
// its round trips only for an urgent command (an off), which goes on the
// transfer's own connection; a failure once the transfer has an id (an urgent
// command's failure on that connection included) is followed by a best-effort
// cancel.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lan_client/lane.hpp"
#include "lan_client/limits.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

// Chunk size when the controller names none (or names something unusable), and
// the most the application sends in one chunk whatever the controller names.
inline constexpr std::size_t kDefaultChunkSize = 1024;
inline constexpr std::size_t kMaxChunkSize = 1400;

// The chunk size for a begin acknowledgement's "data" (null when it had none).
std::size_t chunk_size_for(const nlohmann::json& begin_data);

// Where the chunk starting at `offset` ends: at most `chunk_size` bytes, cut back
// to a UTF-8 character boundary, and never empty (a character longer than the
// chunk size goes whole).
std::size_t chunk_end(std::string_view content, std::size_t offset, std::size_t chunk_size);

// Writes `content` (its UTF-8 bytes) to the controller's file `file` at
// ip:tcpPort (absent: 5886). Answers the end acknowledgement's "data" (null when
// absent). Fails with the key's text, "TCP :{port} connect timed out", "TCP
// :{port} connect failed: {io}", a round trip's text, "write_file_begin ack
// carried no xfer id", "chunk {seq} of {total}: {error}", or "device stored a
// different file: sent md5 {sent}, device reports {reported}".
asio::awaitable<Result<nlohmann::json>> lan_write_file_staged(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                              std::string key_b64, std::string file,
                                                              std::string content, Limits limits = {},
                                                              LaneRegistry& lanes = process_lanes());

}  // namespace zelvo::lan_client
