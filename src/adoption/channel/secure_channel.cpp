/*
 * Seals and opens the AES-GCM frames of one channel and computes the proof that ties an enrollment
 * key to it. Two contexts hold the same key, and nonce_for keeps them apart by direction while the
 * frame's counter fills the nonce's tail. tx_counter_ advances before an encryption, so no nonce
 * is offered twice; rx_next_ advances only after a frame authenticates, so accepted counters
 * strictly rise. A move carries this state over and wipes the source, whose usable_ flag then
 * makes seal and open refuse.
 */
#include "adoption/channel/secure_channel.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <span>
#include <utility>

#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/hmac.hpp"

namespace zelvo::adoption::channel {
namespace {

namespace crypto = platform::crypto;

// Bytes 1 to 7 stay zero and the counter is big-endian: direction 1 with counter 258 ends in 00 00
// 01 02 after a leading 01. Both ends must build the same layout or the tag check fails.
crypto::Nonce12 nonce_for(std::uint8_t direction, std::uint32_t counter) {
  crypto::Nonce12 nonce{};
  nonce[0] = direction;
  nonce[8] = static_cast<std::uint8_t>(counter >> 24);
  nonce[9] = static_cast<std::uint8_t>(counter >> 16);
  nonce[10] = static_cast<std::uint8_t>(counter >> 8);
  nonce[11] = static_cast<std::uint8_t>(counter);
  return nonce;
}

// Needs at least four bytes, which open checks first. Widening before the shift keeps a high first
// byte from landing in the sign bit of an int.
std::uint32_t read_counter(ByteView frame) {
  return (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
         (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
}

}  // namespace

std::string ChannelError::display() const {
  switch (kind) {
    case Kind::TooLarge:
      return "frame is " + std::to_string(len) + " B, over the " + std::to_string(kMaxPlaintext) +
             " B sealed limit";
    case Kind::TooShort:
      return "sealed frame is " + std::to_string(len) + " B, under the " +
             std::to_string(kMinSealedFrame) + " B minimum";
    case Kind::Replay:
      return "replayed or stale frame: counter " + std::to_string(counter) + " < " +
             std::to_string(rx_next);
    case Kind::AuthFailed:
      return "frame failed authentication";
    case Kind::CounterExhausted:
      return "secure channel counter exhausted: a new ChannelOpen is needed";
  }
  // Reached only by a value outside the enum; with no default case, the compiler can warn when a
  // new kind is left out.
  return "unknown channel error";
}

namespace {

// A context that failed to key (the crypto library is out of memory) stays
// empty and refuses every frame, which the channel reports as AuthFailed.
crypto::AesGcmContext keyed(const ChannelKey& key, crypto::AesGcmContext::Use use) {
  auto ctx = crypto::AesGcmContext::create(key, use);
  return ctx ? std::move(*ctx) : crypto::AesGcmContext{};
}

}  // namespace

// A key must build one channel only: both counters start at 0, so a second channel under the same
// key would repeat nonces.
SecureChannel::SecureChannel(const ChannelKey& key, const PublicKey& client_pub,
                             const PublicKey& server_pub, const ChannelNonce& channel_nonce,
                             bool pairable)
    : sealer_(keyed(key, crypto::AesGcmContext::Use::seal)),
      opener_(keyed(key, crypto::AesGcmContext::Use::open)),
      client_pub_(client_pub),
      server_pub_(server_pub),
      channel_nonce_(channel_nonce),
      pairable_(pairable) {}

SecureChannel::SecureChannel(SecureChannel&& other) noexcept
    : sealer_(std::move(other.sealer_)),
      opener_(std::move(other.opener_)),
      client_pub_(other.client_pub_),
      server_pub_(other.server_pub_),
      channel_nonce_(other.channel_nonce_),
      tx_counter_(other.tx_counter_),
      rx_next_(other.rx_next_),
      pairable_(other.pairable_),
      usable_(other.usable_) {
  // The arrays and counters were copied, so the source still shows them; clearing usable_ is what
  // stops it from counting on.
  other.wipe();
}

SecureChannel& SecureChannel::operator=(SecureChannel&& other) noexcept {
  // Without this test a self-move would end in wipe() and leave the channel keyless.
  if (this != &other) {
    sealer_ = std::move(other.sealer_);
    opener_ = std::move(other.opener_);
    client_pub_ = other.client_pub_;
    server_pub_ = other.server_pub_;
    channel_nonce_ = other.channel_nonce_;
    tx_counter_ = other.tx_counter_;
    rx_next_ = other.rx_next_;
    pairable_ = other.pairable_;
    usable_ = other.usable_;
    other.wipe();
  }
  return *this;
}

void SecureChannel::wipe() noexcept {
  // Freeing the contexts wipes their key schedules.
  sealer_ = crypto::AesGcmContext{};
  opener_ = crypto::AesGcmContext{};
  usable_ = false;
}

ChannelResult<Bytes> SecureChannel::seal(std::uint8_t aad, ByteView plaintext) {
  // 224 bytes pass and give a 244-byte frame; 225 are refused before a counter is spent.
  if (plaintext.size() > kMaxPlaintext) {
    return std::unexpected(ChannelError::too_large(plaintext.size()));
  }
  // The last counter sealed is 0xFFFFFFFE; after it tx_counter_ rests at the limit and cannot
  // wrap. A wiped channel reports the same error.
  if (!usable_ || tx_counter_ == kCounterLimit) {
    return std::unexpected(ChannelError::counter_exhausted());
  }
  // Used up before encrypting: a counter that went into a failed encryption is
  // never offered again.
  const std::uint32_t counter = tx_counter_++;

  // Ciphertext is as long as the plaintext, so 10 bytes give 4 + 10 + 16 = 30.
  Bytes frame(kCounterSize + plaintext.size() + kTagSize);
  frame[0] = static_cast<std::uint8_t>(counter >> 24);
  frame[1] = static_cast<std::uint8_t>(counter >> 16);
  frame[2] = static_cast<std::uint8_t>(counter >> 8);
  frame[3] = static_cast<std::uint8_t>(counter);
  const std::uint8_t aad_bytes[1] = {aad};
  // The counter travels in the clear but also forms the nonce, so altering it makes authentication
  // fail at the receiver.
  auto written =
      sealer_.seal_into(nonce_for(kDirectionToDevice, counter), aad_bytes, plaintext,
                        std::span(frame).subspan(kCounterSize));
  if (!written) return std::unexpected(ChannelError::auth_failed());
  return frame;
}

ChannelResult<Bytes> SecureChannel::open(std::uint8_t aad, ByteView frame) {
  if (frame.size() < kMinSealedFrame) return std::unexpected(ChannelError::too_short(frame.size()));
  const std::uint32_t counter = read_counter(frame);
  // Gaps are accepted: with rx_next_ at 6, counter 5 is refused and 9 may pass, after which 7 and
  // 8 count as stale.
  if (counter < rx_next_) return std::unexpected(ChannelError::replay(counter, rx_next_));
  if (!usable_) return std::unexpected(ChannelError::counter_exhausted());

  const ByteView sealed = frame.subspan(kCounterSize);
  // The length check above guarantees room for the tag, so this cannot wrap; a 20-byte frame
  // yields an empty plaintext.
  Bytes plaintext(sealed.size() - kTagSize);
  const std::uint8_t aad_bytes[1] = {aad};
  auto opened =
      opener_.open_into(nonce_for(kDirectionFromDevice, counter), aad_bytes, sealed, plaintext);
  // rx_next_ is still unmoved, so a forged frame with a high counter cannot shut out the genuine
  // ones that follow.
  if (!opened) return std::unexpected(ChannelError::auth_failed());
  // Checked only for a genuine frame, so a forged one cannot pass itself off as
  // the end of the channel.
  if (counter == kCounterLimit) {
    // The decrypted bytes are not handed out; unlike a plain memset, this clearing is not
    // optimized away before the buffer is freed.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(ChannelError::counter_exhausted());
  }
  // Cannot wrap, as the limit value was turned away just above.
  rx_next_ = counter + 1;
  return plaintext;
}

Result<Proof> SecureChannel::proof(const EnrollmentKey& enrollment_key) const {
  // 80 bytes of fixed-width fields, so they need no separators; their order is part of what the
  // proof covers.
  std::array<std::uint8_t, 16 + 32 + 32> message{};
  auto out = message.begin();
  out = std::copy(channel_nonce_.begin(), channel_nonce_.end(), out);
  out = std::copy(client_pub_.begin(), client_pub_.end(), out);
  std::copy(server_pub_.begin(), server_pub_.end(), out);
  auto mac = crypto::hmac_sha256(enrollment_key, message);
  if (!mac) return fail("compute proof: " + mac.error());
  return *mac;
}

}  // namespace zelvo::adoption::channel
