#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/types.hpp"

namespace zelvo::adoption::channel {

using ChannelKey = platform::crypto::Key32;
using PublicKey = std::array<std::uint8_t, 32>;
using ChannelNonce = std::array<std::uint8_t, 16>;
using EnrollmentKey = std::array<std::uint8_t, 32>;
using Proof = std::array<std::uint8_t, 32>;

// A sealed frame is counter (4, big-endian) || ciphertext || GCM tag (16). One
// characteristic write carries at most 244 bytes, hence the plaintext limit.
inline constexpr std::size_t kCounterSize = 4;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kCounterSize + kTagSize;  // 20
inline constexpr std::size_t kMaxPlaintext = 224;
inline constexpr std::size_t kMinSealedFrame = kSealOverhead;                  // 20
inline constexpr std::size_t kMaxSealedFrame = kMaxPlaintext + kSealOverhead;  // 244

// Byte 0 of the nonce tells the two directions apart, so the application and the
// controller never share a nonce although both count from 0 under one key.
inline constexpr std::uint8_t kDirectionToDevice = 0x00;
inline constexpr std::uint8_t kDirectionFromDevice = 0x01;

// The associated-data byte of a sealed frame: the last byte of the UUID of the
// characteristic that carries it, so a frame cannot be moved to another one.
namespace aad {
inline constexpr std::uint8_t kSession = 0x03;
inline constexpr std::uint8_t kCommand = 0x04;
inline constexpr std::uint8_t kEvent = 0x05;
inline constexpr std::uint8_t kDeviceMgmt = 0x06;
inline constexpr std::uint8_t kDiagnostics = 0x07;
inline constexpr std::uint8_t kAuth = 0x09;
}  // namespace aad

// The last counter value a channel will use in either direction. Sealing or
// opening a frame with it would leave nowhere for the counter to go but back to
// 0, which reuses nonces (sending) or lets every old frame in again (receiving);
// the channel refuses instead, and only a new handshake continues.
inline constexpr std::uint32_t kCounterLimit = 0xFFFFFFFF;

struct ChannelError {
  enum class Kind : std::uint8_t {
    TooLarge,  // `len`: plaintext length
    TooShort,  // `len`: frame length
    Replay,    // `counter`, `rx_next`
    AuthFailed,
    CounterExhausted,  // the channel has used up its counters in one direction
  };

  Kind kind = Kind::AuthFailed;
  std::size_t len = 0;
  std::uint32_t counter = 0;
  std::uint32_t rx_next = 0;

  static ChannelError too_large(std::size_t len) { return {Kind::TooLarge, len}; }
  static ChannelError too_short(std::size_t len) { return {Kind::TooShort, len}; }
  static ChannelError replay(std::uint32_t counter, std::uint32_t rx_next) {
    return {Kind::Replay, 0, counter, rx_next};
  }
  static ChannelError auth_failed() { return {Kind::AuthFailed}; }
  static ChannelError counter_exhausted() { return {Kind::CounterExhausted}; }

  // "frame is 225 B, over the 224 B sealed limit", "sealed frame is 19 B, under
  // the 20 B minimum", "replayed or stale frame: counter 5 < 6", "frame failed
  // authentication", "secure channel counter exhausted: a new ChannelOpen is needed".
  std::string display() const;

  bool operator==(const ChannelError&) const = default;
};

template <class T>
using ChannelResult = std::expected<T, ChannelError>;

// The per-device secure channel: AES-256-GCM under the handshake's key, a send
// counter and the lowest receive counter still acceptable. Built by the ChannelOpen
// handshake, both counters at 0; never resumed.
//
// Each direction keeps a cipher context keyed once when the channel is built, so
// a frame costs only its nonce and its bytes; the key itself is not kept.
//
// Move-only: a copy would seal with the same counters under the same key. A
// moved-from channel has no key and refuses every seal and open.
class SecureChannel {
 public:
  SecureChannel(const ChannelKey& key, const PublicKey& client_pub, const PublicKey& server_pub,
                const ChannelNonce& channel_nonce, bool pairable);
  SecureChannel(SecureChannel&& other) noexcept;
  SecureChannel& operator=(SecureChannel&& other) noexcept;
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  ~SecureChannel() = default;

  // Seals a frame for the controller. TooLarge uses no counter; any other outcome
  // uses one, an encryption failure (AuthFailed) included.
  ChannelResult<Bytes> seal(std::uint8_t aad, ByteView plaintext);

  // Opens a frame from the controller. Only success moves rx_next (to the frame's
  // counter + 1); every failure leaves the channel as it was.
  ChannelResult<Bytes> open(std::uint8_t aad, ByteView frame);

  // HMAC-SHA-256 keyed with the enrollment key over channel_nonce || client_pub ||
  // server_pub: valid for this channel only. Fails only if the crypto library does.
  Result<Proof> proof(const EnrollmentKey& enrollment_key) const;

  const PublicKey& client_pub() const { return client_pub_; }
  const PublicKey& server_pub() const { return server_pub_; }
  const ChannelNonce& channel_nonce() const { return channel_nonce_; }
  std::uint32_t tx_counter() const { return tx_counter_; }
  std::uint32_t rx_next() const { return rx_next_; }
  bool pairable() const { return pairable_; }

 private:
  friend struct SecureChannelTestPeer;  // lets tests start near the counter limit

  void wipe() noexcept;

  platform::crypto::AesGcmContext sealer_;  // to the device
  platform::crypto::AesGcmContext opener_;  // from the device
  PublicKey client_pub_{};
  PublicKey server_pub_{};
  ChannelNonce channel_nonce_{};
  std::uint32_t tx_counter_ = 0;
  std::uint32_t rx_next_ = 0;
  bool pairable_ = false;
  bool usable_ = true;
};

}  // namespace zelvo::adoption::channel
