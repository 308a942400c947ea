#pragma once

// The controller's end of the secure channel: answers a ChannelOpen request,
// derives the channel key the way the firmware does, seals what the controller
// sends and opens what the application sends, and checks the application's proof
// of an enrollment key. Written from the wire format alone, apart from the
// application's SecureChannel, so that each checks the other.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/types.hpp"
#include "platform/crypto/x25519.hpp"

namespace zelvo::devsim {

// HKDF-SHA-256 info of the channel key; salt: the channel nonce; input: the X25519
// shared secret.
inline constexpr std::string_view kChannelKeyLabel = "zelvo-ble-chan-v1";

using ChannelNonce = std::array<std::uint8_t, 16>;

// What the controller contributes to one handshake. Tests fix it to get the same
// channel twice; answer_channel_open(request, pairable) draws it fresh.
struct DeviceHandshake {
  platform::crypto::X25519PrivateKey device_private{};
  ChannelNonce channel_nonce{};
  bool pairable = false;
};

class SecureChannelPeer;
struct ChannelOpenAnswer;

class SecureChannelPeer {
 public:
  // Reads the request (01 01, TLV 0xA0 with the application's 32-byte public key)
  // and answers 01 81 with result 0, TLV 0xA1 (device public key), 0xA2 (channel
  // nonce) and 0x77 (pairing window). Refuses a malformed request and a client
  // key that gives an all-zero shared secret.
  static Result<ChannelOpenAnswer> answer_channel_open(ByteView request,
                                                       const DeviceHandshake& handshake);
  static Result<ChannelOpenAnswer> answer_channel_open(ByteView request, bool pairable);

  // A frame the controller sends: its counter, then AES-256-GCM with nonce byte 0
  // = 0x01. Advances the send counter.
  Result<Bytes> seal(std::uint8_t aad, ByteView plaintext);
  // A frame from the application (nonce byte 0 = 0x00). Refuses frames under 20
  // bytes, counters below the next expected one, and frames that fail the tag.
  Result<Bytes> open(std::uint8_t aad, ByteView frame);

  // True when `proof` is HMAC-SHA-256 under the enrollment key of channel nonce,
  // client key and device key (compared in constant time).
  bool check_proof(const std::array<std::uint8_t, 32>& enrollment_key, ByteView proof) const;

  const platform::crypto::Key32& key() const { return key_; }
  const platform::crypto::X25519PublicKey& client_pub() const { return client_pub_; }
  const platform::crypto::X25519PublicKey& device_pub() const { return device_pub_; }
  const ChannelNonce& channel_nonce() const { return channel_nonce_; }

  std::uint32_t tx_counter() const { return tx_counter_; }
  // Misbehaviour: send a counter again (replay) or jump ahead.
  void set_tx_counter(std::uint32_t counter) { tx_counter_ = counter; }
  // The lowest counter the next frame from the application may carry.
  std::uint64_t rx_next() const { return rx_next_; }

 private:
  platform::crypto::Key32 key_{};
  platform::crypto::X25519PublicKey client_pub_{};
  platform::crypto::X25519PublicKey device_pub_{};
  ChannelNonce channel_nonce_{};
  std::uint32_t tx_counter_ = 0;
  std::uint64_t rx_next_ = 0;  // 64 bits: a frame with counter 2^32 - 1 cannot wrap it
};

struct ChannelOpenAnswer {
  Bytes reply;  // the notification the controller sends on SecureChannel (…0b0a)
  SecureChannelPeer peer;
};

}  // namespace zelvo::devsim
