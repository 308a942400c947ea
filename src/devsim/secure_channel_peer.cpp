/*
 * Carries out the controller's half of an X25519 handshake and then protects traffic with the key
 * it yields. answer_channel_open() checks the request, derives the key into a new peer and returns
 * that peer beside the encoded reply. After that seal() and open() share the one key, kept apart
 * by a direction byte in the nonce, and each follows its own counter. check_proof() ties an
 * enrollment key to the nonce and public keys stored during the handshake.
 */
#include "devsim/secure_channel_peer.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <span>
#include <string>

#include "adoption/framing/frame.hpp"
#include "adoption/framing/tags.hpp"
#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/random.hpp"

namespace zelvo::devsim {
namespace {

namespace crypto = platform::crypto;
namespace framing = adoption::framing;
namespace tags = framing::tags;

constexpr std::uint8_t kOpChannelOpen = 0x01;
constexpr std::uint8_t kOpChannelOpenReply = 0x81;
constexpr std::uint8_t kFromApplication = 0x00;
constexpr std::uint8_t kFromDevice = 0x01;
constexpr std::size_t kHeader = 4;
constexpr std::size_t kTag = 16;

// Byte 0 is the direction and bytes 8 to 11 the counter as sent, the rest zero. The direction
// keeps the two sides from using the same nonce under their shared key when their counters are
// equal. Only the first four bytes are read, so callers pass the whole frame.
crypto::Nonce12 nonce(std::uint8_t direction, ByteView counter_bytes) {
  crypto::Nonce12 n{};
  n[0] = direction;
  std::copy(counter_bytes.begin(), counter_bytes.begin() + kHeader, n.begin() + 8);
  return n;
}

}  // namespace

Result<ChannelOpenAnswer> SecureChannelPeer::answer_channel_open(ByteView request,
                                                                 const DeviceHandshake& handshake) {
  auto frame = framing::decode_frame(request);
  if (!frame) return fail("ChannelOpen request decode: " + frame.error().display());
  if (frame->op != kOpChannelOpen)
    return fail("ChannelOpen request has opcode " + std::to_string(frame->op));
  const framing::Tlv* client = frame->find(tags::kClientPublicKey);
  if (client == nullptr) return fail("ChannelOpen request missing the client key (TLV 0xa0)");
  // Checked before the copy below, which fills a fixed-size array and does no length check itself.
  if (client->value.size() != 32) {
    return fail("client key is " + std::to_string(client->value.size()) + " bytes, expected 32");
  }

  SecureChannelPeer peer;
  std::ranges::copy(client->value, peer.client_pub_.begin());
  peer.channel_nonce_ = handshake.channel_nonce;
  auto device_pub = crypto::x25519_public_key(handshake.device_private);
  if (!device_pub) return fail(device_pub.error());
  peer.device_pub_ = *device_pub;

  auto shared = crypto::x25519_shared_secret(handshake.device_private, peer.client_pub_);
  if (!shared) return fail(shared.error());
  // An all-zero secret would leave the channel key depending only on the nonce and label, which
  // are not secret.
  const bool degenerate = std::ranges::all_of(*shared, [](std::uint8_t b) { return b == 0; });
  if (degenerate) return fail("client key gives a degenerate shared secret");
  auto key = crypto::hkdf_sha256(peer.channel_nonce_, *shared, as_bytes(kChannelKeyLabel), 32);
  // Wiped before the result is checked, so the secret is cleared whether or not the derivation
  // worked.
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!key) return fail(key.error());
  std::ranges::copy(*key, peer.key_.begin());
  OPENSSL_cleanse(key->data(), key->size());

  Bytes reply = framing::encode_frame(
      kOpChannelOpenReply,
      {{tags::kResult, {0x00}},
       {tags::kDevicePublicKey, Bytes(peer.device_pub_.begin(), peer.device_pub_.end())},
       {tags::kChannelNonce, Bytes(peer.channel_nonce_.begin(), peer.channel_nonce_.end())},
       {tags::kChannelFlag, {static_cast<std::uint8_t>(handshake.pairable ? 1 : 0)}}});
  return ChannelOpenAnswer{std::move(reply), std::move(peer)};
}

Result<ChannelOpenAnswer> SecureChannelPeer::answer_channel_open(ByteView request, bool pairable) {
  DeviceHandshake handshake;
  handshake.pairable = pairable;
  auto pair = crypto::x25519_generate();
  if (!pair) return fail(pair.error());
  handshake.device_private = pair->private_key;
  // The key now lives in handshake, so this second copy is wiped at once.
  OPENSSL_cleanse(pair->private_key.data(), pair->private_key.size());
  if (auto ok = crypto::random_fill(handshake.channel_nonce); !ok) return fail(ok.error());
  auto answer = answer_channel_open(request, handshake);
  OPENSSL_cleanse(handshake.device_private.data(), handshake.device_private.size());
  return answer;
}

Result<Bytes> SecureChannelPeer::seal(std::uint8_t aad, ByteView plaintext) {
  // Advanced before sealing, so a failed attempt still uses up its number and the next frame gets
  // a different nonce.
  const std::uint32_t counter = tx_counter_++;
  Bytes frame(kHeader + plaintext.size() + kTag);
  for (std::size_t i = 0; i < kHeader; ++i) {
    // Most significant byte first: counter 258 becomes 00 00 01 02. It must be in place before
    // nonce() reads it from the frame.
    frame[i] = static_cast<std::uint8_t>(counter >> (8 * (kHeader - 1 - i)));
  }
  // Authenticated but not sent, so the receiver has to supply the same byte.
  const std::uint8_t ad[1] = {aad};
  auto written = crypto::aes256_gcm_seal_into(key_, nonce(kFromDevice, frame), ad, plaintext,
                                              std::span(frame).subspan(kHeader));
  if (!written) return fail(written.error());
  return frame;
}

Result<Bytes> SecureChannelPeer::open(std::uint8_t aad, ByteView frame) {
  if (frame.size() < kHeader + kTag) return fail("sealed frame too short");
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < kHeader; ++i) counter = (counter << 8) | frame[i];
  // Gaps are allowed, going back is not: if 5 is expected, 9 is accepted, and 6 to 8 are then
  // refused.
  if (counter < rx_next_) return fail("replayed or stale frame");
  const std::uint8_t ad[1] = {aad};
  auto plaintext =
      crypto::aes256_gcm_open(key_, nonce(kFromApplication, frame), ad, frame.subspan(kHeader));
  if (!plaintext) return fail("frame failed authentication");
  // Moved only after authentication; otherwise a forged frame with a high counter would make later
  // genuine ones look stale.
  rx_next_ = counter + 1;
  return plaintext;
}

bool SecureChannelPeer::check_proof(const std::array<std::uint8_t, 32>& enrollment_key,
                                    ByteView proof) const {
  Bytes message;
  message.insert(message.end(), channel_nonce_.begin(), channel_nonce_.end());
  message.insert(message.end(), client_pub_.begin(), client_pub_.end());
  message.insert(message.end(), device_pub_.begin(), device_pub_.end());
  auto expected = crypto::hmac_sha256(enrollment_key, message);
  // The lengths must match first, because CRYPTO_memcmp reads the same number of bytes from both
  // buffers.
  if (!expected || proof.size() != expected->size()) return false;
  return CRYPTO_memcmp(expected->data(), proof.data(), proof.size()) == 0;
}

}  // namespace zelvo::devsim
