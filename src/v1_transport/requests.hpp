#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/common/bytes.hpp"

namespace zelvo::v1_transport {

using Sha256Digest = std::array<std::uint8_t, 32>;

// 0x01, the opcode, then TLV 0x80 with the body only when a body is given (an
// empty body still gives an empty 0x80 record). Bodies longer than 65535 bytes
// cannot be framed (see framing::encode_frame); the caller keeps frames within
// the 244 bytes of one Bluetooth write anyway.
Bytes encode_request(std::uint8_t opcode, std::optional<ByteView> body);

// TLV 0x80 metadata JSON, 0x40 total length (u32 big-endian), then 0x43 digest when given.
Bytes encode_upload_begin(std::uint8_t opcode, ByteView metadata_json, std::uint32_t total_length,
                          const std::optional<Sha256Digest>& sha256 = std::nullopt);

// TLV 0x41 sequence number (u32 big-endian), 0x42 data.
Bytes encode_upload_chunk(std::uint8_t opcode, std::uint32_t seq, ByteView data);

}  // namespace zelvo::v1_transport
