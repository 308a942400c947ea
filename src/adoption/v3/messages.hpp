#pragma once

// The handshake and authentication messages of the secure protocol: the requests
// as the device expects them on the wire, and the readers of their replies.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "adoption/channel/secure_channel.hpp"
#include "adoption/framing/frame.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::adoption::v3 {

// Request opcodes. Enroll and ChannelOpen share 0x01: they go to different
// characteristics.
inline constexpr std::uint8_t kOpChannelOpen = 0x01;  // SecureChannel (…0b0a), plaintext
inline constexpr std::uint8_t kOpEnroll = 0x01;       // Auth (…0b09), sealed with aad 0x09
inline constexpr std::uint8_t kOpProve = 0x02;        // Auth (…0b09), sealed with aad 0x09
inline constexpr std::uint8_t kOpReset = 0x06;        // DeviceMgmt (…0b06), sealed with aad 0x06

inline constexpr std::string_view kResetConfirmation = "RESET";

// 01 01 A0 00 20 <client_pub>: 37 bytes.
Bytes encode_channel_open(const channel::PublicKey& client_pub);
// 01 01: 2 bytes.
Bytes encode_enroll();
// 01 02 74 00 20 <proof>: 37 bytes.
Bytes encode_prove(const channel::Proof& proof);
// 01 06 10 00 05 "RESET": 10 bytes. No reply is read.
Bytes encode_reset();

struct ChannelOpenReply {
  channel::PublicKey server_pub{};
  channel::ChannelNonce channel_nonce{};
  bool pairable = false;  // the controller's pairing window is open

  bool operator==(const ChannelOpenReply&) const = default;
};

struct Enrolled {
  channel::EnrollmentKey enrollment_key{};
  std::uint8_t slot = 0;

  bool operator==(const Enrolled&) const = default;
};
struct NotInPairingMode {
  bool operator==(const NotInPairingMode&) const = default;
};
struct StoreFull {
  bool operator==(const StoreFull&) const = default;
};
using EnrollReply = std::variant<Enrolled, NotInPairingMode, StoreFull>;

enum class ProveOutcome : std::uint8_t { Authorized, NeedsEnrollment };

// The first TLV with `tag`, which must be exactly 32 bytes: "reply missing
// server_pub (TLV 0xa1)", "server_pub is 31 bytes, expected 32".
Result<std::array<std::uint8_t, 32>> fixed(const std::vector<framing::Tlv>& tlvs, std::uint8_t tag,
                                           std::string_view name);

// The reply readers. Each takes one whole reply frame (for Enroll and Prove the
// plaintext after SecureChannel::open) and answers an outcome or the error text;
// none of them puts a key or a proof into a message.
Result<ChannelOpenReply> parse_channel_open(ByteView reply);
Result<EnrollReply> parse_enroll(ByteView reply);
Result<ProveOutcome> parse_prove(ByteView reply);

}  // namespace zelvo::adoption::v3
