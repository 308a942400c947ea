/*
 * Builds the request frames of the secure handshake and turns reply bytes into typed outcomes or
 * error text. Each parser goes through read_reply, which decodes the frame and reads its result
 * code, and looks at the other TLVs only once the code is Ok. Refusals that a caller can act on
 * become values of the outcome type; the remaining codes become a "rejected" error. The functions
 * share no state, so the order of the messages is up to the caller.
 */
#include "adoption/v3/messages.hpp"

#include <algorithm>
#include <string>

#include "adoption/framing/result_code.hpp"
#include "adoption/framing/tags.hpp"

namespace zelvo::adoption::v3 {
namespace {

namespace tags = framing::tags;
using framing::ResultCode;

// One digit per half byte: 0x74 gives 7 and 4, hence "0x74".
std::string hex_tag(std::uint8_t tag) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {'0', 'x', kDigits[tag >> 4], kDigits[tag & 0x0F]};
}

// With duplicate tags the earliest record wins. The pointer refers into `tlvs`, so it is valid
// only while that vector lives unchanged.
const framing::Tlv* first(const std::vector<framing::Tlv>& tlvs, std::uint8_t tag) {
  auto it = std::ranges::find(tlvs, tag, &framing::Tlv::tag);
  return it == tlvs.end() ? nullptr : &*it;
}

std::string missing(std::string_view name, std::uint8_t tag) {
  return "reply missing " + std::string(name) + " (TLV " + hex_tag(tag) + ")";
}

std::string wrong_length(std::string_view name, std::size_t got, std::size_t expected) {
  return std::string(name) + " is " + std::to_string(got) + " bytes, expected " +
         std::to_string(expected);
}

// Owns the decoded frame, so the parsers can hold references to its TLVs for as long as the Reply
// exists.
struct Reply {
  framing::DecodedFrame frame;
  ResultCode code;
};

// Steps shared by every reply: decode, then the result record wherever it stands.
Result<Reply> read_reply(std::string_view message, ByteView bytes) {
  // Decode and result failures carry different prefixes, for example "Enroll decode: " and "Enroll
  // result: ", so the text shows which step failed.
  auto frame = framing::decode_frame(bytes);
  if (!frame) return fail(std::string(message) + " decode: " + frame.error().display());
  auto code = framing::read_result(*frame);
  if (!code) return fail(std::string(message) + " result: " + code.error().display());
  return Reply{std::move(*frame), *code};
}

// For Prove and Busy the text is "Prove rejected: Busy".
std::string rejected(std::string_view message, ResultCode code) {
  return std::string(message) + " rejected: " + std::string(framing::result_code_name(code));
}

}  // namespace

Bytes encode_channel_open(const channel::PublicKey& client_pub) {
  return framing::encode_frame(
      kOpChannelOpen, {{tags::kClientPublicKey, Bytes(client_pub.begin(), client_pub.end())}});
}

Bytes encode_enroll() { return framing::encode_frame(kOpEnroll, {}); }

Bytes encode_prove(const channel::Proof& proof) {
  return framing::encode_frame(kOpProve, {{tags::kProof, Bytes(proof.begin(), proof.end())}});
}

Bytes encode_reset() {
  // A view of the constant's characters; the frame gets its own copy of the five bytes.
  const ByteView confirm = as_bytes(kResetConfirmation);
  return framing::encode_frame(kOpReset,
                               {{tags::kResetConfirm, Bytes(confirm.begin(), confirm.end())}});
}

Result<std::array<std::uint8_t, 32>> fixed(const std::vector<framing::Tlv>& tlvs, std::uint8_t tag,
                                           std::string_view name) {
  const framing::Tlv* tlv = first(tlvs, tag);
  if (tlv == nullptr) return fail(missing(name, tag));
  std::array<std::uint8_t, 32> out{};
  // The copy below writes as many bytes as the value holds, so a 33-byte value would run past the
  // array without this check.
  if (tlv->value.size() != out.size())
    return fail(wrong_length(name, tlv->value.size(), out.size()));
  std::ranges::copy(tlv->value, out.begin());
  return out;
}

Result<ChannelOpenReply> parse_channel_open(ByteView bytes) {
  static constexpr std::string_view kMessage = "ChannelOpen";
  auto reply = read_reply(kMessage, bytes);
  if (!reply) return fail(reply.error());
  // Checked before the fields, so that a refusal is reported as such and not as a missing
  // server_pub.
  if (reply->code != ResultCode::Ok) return fail(rejected(kMessage, reply->code));
  const auto& tlvs = reply->frame.tlvs;

  ChannelOpenReply out;
  auto server_pub = fixed(tlvs, tags::kDevicePublicKey, "server_pub");
  if (!server_pub) return fail(server_pub.error());
  out.server_pub = *server_pub;

  const framing::Tlv* nonce = first(tlvs, tags::kChannelNonce);
  if (nonce == nullptr) return fail(missing("channel_nonce", tags::kChannelNonce));
  // The expected size comes from the nonce type itself, which is why `fixed`, bound to 32 bytes,
  // is not used here.
  if (nonce->value.size() != out.channel_nonce.size()) {
    return fail(wrong_length("channel_nonce", nonce->value.size(), out.channel_nonce.size()));
  }
  std::ranges::copy(nonce->value, out.channel_nonce.begin());

  const framing::Tlv* flag = first(tlvs, tags::kChannelFlag);
  // The flag is optional: an absent record, an empty value and a first byte of 0 all mean not
  // pairable. A value of 01 means pairable, and later bytes are ignored.
  out.pairable = flag != nullptr && !flag->value.empty() && flag->value[0] != 0;
  return out;
}

Result<EnrollReply> parse_enroll(ByteView bytes) {
  static constexpr std::string_view kMessage = "Enroll";
  auto reply = read_reply(kMessage, bytes);
  if (!reply) return fail(reply.error());
  // Two refusals are ordinary outcomes that the caller handles as values. Only Ok leaves the
  // switch to read the key.
  switch (reply->code) {
    case ResultCode::NotInPairingMode:
      return NotInPairingMode{};
    case ResultCode::EnrollStoreFull:
      return StoreFull{};
    case ResultCode::Ok:
      break;
    default:
      return fail(rejected(kMessage, reply->code));
  }
  const auto& tlvs = reply->frame.tlvs;
  auto key = fixed(tlvs, tags::kEnrollmentKey, "enrollment_key");
  if (!key) return fail(key.error());
  Enrolled enrolled{*key, 0};
  const framing::Tlv* slot = first(tlvs, tags::kEnrollmentSlot);
  // Slot 0 stands when the record is absent or empty, so a 0 does not show whether the device sent
  // one.
  if (slot != nullptr && !slot->value.empty()) enrolled.slot = slot->value[0];
  return enrolled;
}

Result<ProveOutcome> parse_prove(ByteView bytes) {
  static constexpr std::string_view kMessage = "Prove";
  auto reply = read_reply(kMessage, bytes);
  if (!reply) return fail(reply.error());
  // Only the code matters here; further TLVs in the reply are not looked at. NotAuthorized is an
  // answer to the proof, not an error.
  switch (reply->code) {
    case ResultCode::Ok:
      return ProveOutcome::Authorized;
    case ResultCode::NotAuthorized:
      return ProveOutcome::NeedsEnrollment;
    default:
      return fail(rejected(kMessage, reply->code));
  }
}

}  // namespace zelvo::adoption::v3
