/*
 * Packs the parts of a secure request into TLV records and has framing::encode_frame join them
 * behind the opcode. Nothing is kept between calls, and each encoder copies its input bytes into
 * records of its own, so the views passed in need to live only for the call.
 */
#include "v1_transport/requests.hpp"

#include <vector>

#include "adoption/framing/frame.hpp"
#include "adoption/framing/tags.hpp"

namespace zelvo::v1_transport {
namespace {

namespace framing = adoption::framing;
namespace tags = adoption::framing::tags;

// The shifts put the high byte first whatever the byte order of the host: 200 (0xC8) becomes 00 00
// 00 C8.
Bytes be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace

Bytes encode_request(std::uint8_t opcode, std::optional<ByteView> body) {
  std::vector<framing::Tlv> tlvs;
  if (body) tlvs.push_back({tags::kJson, Bytes(body->begin(), body->end())});
  return framing::encode_frame(opcode, tlvs);
}

Bytes encode_upload_begin(std::uint8_t opcode, ByteView metadata_json, std::uint32_t total_length,
                          const std::optional<Sha256Digest>& sha256) {
  std::vector<framing::Tlv> tlvs{
      {tags::kJson, Bytes(metadata_json.begin(), metadata_json.end())},
      {tags::kTotalLength, be32(total_length)},
  };
  // Without a digest the record is left out altogether, as in the begin frame of
  // plan_v1_staged_upload, which passes none.
  if (sha256) tlvs.push_back({tags::kSha256, Bytes(sha256->begin(), sha256->end())});
  return framing::encode_frame(opcode, tlvs);
}

Bytes encode_upload_chunk(std::uint8_t opcode, std::uint32_t seq, ByteView data) {
  return framing::encode_frame(
      opcode, {{tags::kChunkSeq, be32(seq)}, {tags::kChunkData, Bytes(data.begin(), data.end())}});
}

}  // namespace zelvo::v1_transport
