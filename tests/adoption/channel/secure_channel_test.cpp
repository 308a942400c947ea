/*
 * Checks the encrypted channel between the application and a controller: key agreement, proof of
 * enrollment, sealing and opening of frames, and the frame counters. Some tests use a channel with
 * fixed keys and compare with known bytes, which pins the wire format; others run a complete
 * handshake with a simulated peer, so that both ends must agree. A frame is a 4-byte big-endian
 * counter, the ciphertext and a 16-byte tag. Send and receive counters are separate, and much of
 * the file checks that neither repeats, goes back or moves on a refused frame.
 */
#include "adoption/channel/secure_channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adoption/framing/frame.hpp"
#include "adoption/framing/tags.hpp"
#include "devsim/secure_channel_peer.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/x25519.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::adoption::channel {

// Puts a channel where 2^32 frames would otherwise take days to bring it.
struct SecureChannelTestPeer {
  // Writes the private counters directly, skipping the rules that seal and open keep. The struct
  // must stay outside the unnamed namespace below, where it would be a different type without
  // access to those members.
  static void set_counters(SecureChannel& channel, std::uint32_t tx, std::uint32_t rx) {
    channel.tx_counter_ = tx;
    channel.rx_next_ = rx;
  }
};

namespace {

namespace crypto = platform::crypto;
namespace tags = framing::tags;

Bytes hex(std::string text) {
  // Spaces are allowed in the test data so that counter, ciphertext and tag can be written apart.
  std::erase(text, ' ');
  return platform::encoding::hex_decode(text).value();
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
  std::array<std::uint8_t, N> out;
  out.fill(byte);
  return out;
}

ChannelKey counting_key() {
  ChannelKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

ChannelNonce counting_nonce() {
  ChannelNonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  return nonce;
}

// With key, public keys and nonce all constant, sealed frames and proofs come out the same in each
// run and can be compared with literal bytes.
SecureChannel fixed_channel() {
  return SecureChannel(counting_key(), filled<32>(0xC1), filled<32>(0x5E), counting_nonce(), false);
}

// Both ends of one real handshake: the application's side done here the way the
// session steps do it, the controller's by the simulator, so the test sees both
// derive one key from the wire alone.
struct Link {
  SecureChannel app;
  devsim::SecureChannelPeer device;
  ChannelKey app_key;
};

Link handshake(const devsim::DeviceHandshake& device_side) {
  // A new key pair for each call, so two handshakes with the same device_side still give different
  // channels.
  auto app_pair = crypto::x25519_generate().value();
  const Bytes request = framing::encode_frame(
      0x01,
      {{tags::kClientPublicKey, Bytes(app_pair.public_key.begin(), app_pair.public_key.end())}});
  auto answer = devsim::SecureChannelPeer::answer_channel_open(request, device_side).value();

  // From here on only the reply is used, not device_side, so the application's key rests on what
  // was sent over the wire.
  auto reply = framing::decode_frame(answer.reply).value();
  PublicKey server_pub;
  ChannelNonce nonce;
  // The copy is as long as the received value, not the array, so it relies on the peer sending
  // exactly 32 bytes here and 16 for the nonce below.
  std::ranges::copy(reply.find(tags::kDevicePublicKey)->value, server_pub.begin());
  std::ranges::copy(reply.find(tags::kChannelNonce)->value, nonce.begin());
  const bool pairable = reply.find(tags::kChannelFlag)->value.at(0) != 0;

  auto shared = crypto::x25519_shared_secret(app_pair.private_key, server_pub).value();
  // The nonce and the label both go into the derivation. Both ends must use the same ones, or the
  // keys differ and no frame opens.
  auto derived = crypto::hkdf_sha256(nonce, shared, as_bytes("zelvo-ble-chan-v1"), 32).value();
  ChannelKey key;
  std::ranges::copy(derived, key.begin());
  return Link{SecureChannel(key, app_pair.public_key, server_pub, nonce, pairable),
              std::move(answer.peer), key};
}

// The same seed gives the same controller: private key bytes all equal to seed, nonce bytes all
// equal to seed + 1.
devsim::DeviceHandshake device_side(std::uint8_t seed, bool pairable = true) {
  devsim::DeviceHandshake h;
  h.device_private = filled<32>(seed);
  h.channel_nonce = filled<16>(static_cast<std::uint8_t>(seed + 1));
  h.pairable = pairable;
  return h;
}

// A success gives a text that no expected error equals, so an unexpected success shows up as a
// readable mismatch.
std::string error_text(const ChannelResult<Bytes>& result) {
  return result ? std::string("(no error)") : result.error().display();
}

TEST(SecureChannelHandshake, BothEndsDeriveOneKeyAndTheDeviceAcceptsTheProof) {
  Link link = handshake(device_side(7));
  EXPECT_EQ(link.app_key, link.device.key());
  EXPECT_TRUE(link.app.pairable());
  EXPECT_EQ(link.app.tx_counter(), 0u);
  EXPECT_EQ(link.app.rx_next(), 0u);

  const EnrollmentKey enrolled = filled<32>(0x42);
  const Proof proof = link.app.proof(enrolled).value();
  EXPECT_TRUE(link.device.check_proof(enrolled, proof));
  EXPECT_EQ(link.app.proof(enrolled).value(), proof) << "same channel, same key, same proof";
  EXPECT_FALSE(link.device.check_proof(filled<32>(0x43), proof)) << "another enrollment key";

  // A new handshake with the same controller (fresh application key) is another
  // channel: another key and a proof that the first channel's device refuses.
  Link again = handshake(device_side(7));
  EXPECT_NE(again.app_key, link.app_key);
  EXPECT_NE(again.app.proof(enrolled).value(), proof);
  // The new proof uses the right enrollment key but belongs to another channel, so a recorded
  // proof is of no use in a later handshake.
  EXPECT_FALSE(link.device.check_proof(enrolled, again.app.proof(enrolled).value()));
}

// The proof is compared with a fixed value, so a change in the order or choice of the MAC's input
// fails here even if both ends were changed alike.
TEST(SecureChannelHandshake, ProofIsTheMacOverNonceClientKeyAndServerKey) {
  const SecureChannel channel = fixed_channel();
  EXPECT_EQ(platform::encoding::hex_encode(channel.proof(filled<32>(0x42)).value()),
            "593dd97e6b791e40170f0dec6d57a1f4ba4632323933b688ae0a7043cb3d7d9b");
}

TEST(SecureChannelSeal, MatchesTheReferenceFrameAndCountsFromZero) {
  SecureChannel channel = fixed_channel();
  // AES-256-GCM under 00..1f, nonce 00 x8 || counter, aad 04, plaintext 01 01.
  EXPECT_EQ(channel.seal(aad::kCommand, hex("01 01")).value(),
            hex("00000000 0fbd 8fe669f52d0235d678a2fc0a3e05d1d4"));
  // The same plaintext again: the first four bytes show that the counter moved to 1, which also
  // gives this frame a new nonce.
  const Bytes second = channel.seal(aad::kCommand, hex("01 01")).value();
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 4), hex("00000001"));
  EXPECT_EQ(channel.tx_counter(), 2u);
}

TEST(SecureChannelOpen, OpensTheReferenceDeviceFrame) {
  SecureChannel channel = fixed_channel();
  // Sealed with nonce 01 00 x7 || 00000005 and aad 09: a Prove reply with result 0.
  const Bytes frame = hex("00000005 2b91dd86d698 4faad00346a58705514fac03d8f8669b");
  EXPECT_EQ(channel.open(aad::kAuth, frame).value(), hex("01 82 00 00 01 00"));
  // A first frame with counter 5 is accepted although 0 was next, and the following one must be at
  // least 6.
  EXPECT_EQ(channel.rx_next(), 6u);
}

TEST(SecureChannelSeal, RoundTripsThroughTheDeviceAtTheSizeBounds) {
  Link link = handshake(device_side(9));
  // From an empty plaintext up to the largest allowed. An empty one is still a full frame, made of
  // counter and tag only.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{37}, kMaxPlaintext}) {
    const Bytes plaintext(size, 0xA5);
    const Bytes frame = link.app.seal(aad::kSession, plaintext).value();
    EXPECT_EQ(frame.size(), size + kSealOverhead) << size;
    EXPECT_EQ(link.device.open(aad::kSession, frame).value(), plaintext) << size;

    const Bytes reply = link.device.seal(aad::kSession, plaintext).value();
    EXPECT_EQ(link.app.open(aad::kSession, reply).value(), plaintext) << size;
  }
  EXPECT_EQ(link.app.seal(aad::kSession, Bytes(kMaxPlaintext, 0)).value().size(), kMaxSealedFrame);
  // Four frames from the loop and the one just above. The receive counter stands at 4 because only
  // the loop opened replies.
  EXPECT_EQ(link.app.tx_counter(), 5u);
  EXPECT_EQ(link.app.rx_next(), 4u);
}

// The limit counts plaintext: 224 bytes pass and seal to 244, while 225 are refused. The refusal
// must come before a counter is taken, so the next good frame still carries 0.
TEST(SecureChannelSeal, TooLargeUsesNoCounter) {
  Link link = handshake(device_side(11));
  auto refused = link.app.seal(aad::kCommand, Bytes(kMaxPlaintext + 1, 0));
  EXPECT_EQ(error_text(refused), "frame is 225 B, over the 224 B sealed limit");
  EXPECT_EQ(link.app.tx_counter(), 0u);

  const Bytes next = link.app.seal(aad::kCommand, hex("01 01")).value();
  EXPECT_EQ(Bytes(next.begin(), next.begin() + 4), hex("00000000"));
  EXPECT_TRUE(link.device.open(aad::kCommand, next));
}

TEST(SecureChannelOpen, RefusesShortStaleAndReplayedFramesWithoutLosingState) {
  Link link = handshake(device_side(13));
  std::vector<Bytes> frames;
  // Six frames with counters 0 to 5, which leave the application expecting 6.
  for (int i = 0; i <= 5; ++i)
    frames.push_back(link.device.seal(aad::kEvent, hex("01 90")).value());
  for (const Bytes& frame : frames) ASSERT_TRUE(link.app.open(aad::kEvent, frame));

  EXPECT_EQ(error_text(link.app.open(aad::kEvent, frames[5])),
            "replayed or stale frame: counter 5 < 6");
  // The shortest frame is 20 bytes, a 4-byte counter and a 16-byte tag, so 19 is the first length
  // to be refused.
  EXPECT_EQ(error_text(link.app.open(aad::kEvent, Bytes(19, 0))),
            "sealed frame is 19 B, under the 20 B minimum");
  EXPECT_EQ(error_text(link.app.open(aad::kEvent, {})),
            "sealed frame is 0 B, under the 20 B minimum");
  EXPECT_EQ(link.app.rx_next(), 6u);
  // The device's next frame has counter 6 and still opens, so the refusals above left the channel
  // usable.
  EXPECT_TRUE(link.app.open(aad::kEvent, link.device.seal(aad::kEvent, {}).value()));
}

TEST(SecureChannelOpen, CounterMayJumpButNeverGoBack) {
  Link link = handshake(device_side(15));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(link.app.open(aad::kCommand, link.device.seal(aad::kCommand, {}).value()));
  ASSERT_EQ(link.app.rx_next(), 3u);

  // Skips counters 3 to 6, as if those frames had been lost on the way.
  link.device.set_tx_counter(7);
  const Bytes seven = link.device.seal(aad::kCommand, hex("07")).value();
  link.device.set_tx_counter(10);
  const Bytes ten = link.device.seal(aad::kCommand, hex("0a")).value();

  EXPECT_EQ(link.app.open(aad::kCommand, ten).value(), hex("0a"));
  EXPECT_EQ(link.app.rx_next(), 11u);
  // Frame 7 is genuine and was not opened before, but it arrives after 10. Only the highest
  // counter is remembered, so late frames are refused along with replays.
  EXPECT_EQ(error_text(link.app.open(aad::kCommand, seven)),
            "replayed or stale frame: counter 7 < 11");
}

TEST(SecureChannelOpen, AnyAlteredBitWrongCharacteristicOrDirectionFailsAuthentication) {
  Link link = handshake(device_side(17));
  const Bytes genuine = link.device.seal(aad::kCommand, hex("01 84 00 00 01 00")).value();

  // Every bit after the counter: ciphertext and tag.
  for (std::size_t byte = 4; byte < genuine.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes altered = genuine;
      altered[byte] ^= static_cast<std::uint8_t>(1 << bit);
      ASSERT_EQ(error_text(link.app.open(aad::kCommand, altered)), "frame failed authentication")
          << "byte " << byte << " bit " << bit;
    }
  }
  // A higher counter is not a replay but still not the nonce the frame was sealed with.
  Bytes recounted = genuine;
  // Byte 3 is the lowest byte of the big-endian counter, so this turns 0 into 1.
  recounted[3] ^= 0x01;
  EXPECT_EQ(error_text(link.app.open(aad::kCommand, recounted)), "frame failed authentication");
  // The characteristic is bound in as associated data, so a frame moved to another one fails
  // although key and nonce are right.
  EXPECT_EQ(error_text(link.app.open(aad::kEvent, genuine)), "frame failed authentication");
  EXPECT_EQ(error_text(link.app.open(aad::kSession, genuine)), "frame failed authentication");

  // The application's own frame carries the other direction byte.
  const Bytes own = link.app.seal(aad::kCommand, hex("01 04")).value();
  EXPECT_EQ(error_text(link.app.open(aad::kCommand, own)), "frame failed authentication");
  // And the controller's frame is not one the controller itself accepts.
  EXPECT_FALSE(link.device.open(aad::kCommand, genuine));

  // After all these refusals the untouched frame must still open, so rx_next may advance only on
  // success.
  EXPECT_EQ(link.app.rx_next(), 0u);
  EXPECT_EQ(link.app.open(aad::kCommand, genuine).value(), hex("01 84 00 00 01 00"));
}

TEST(SecureChannelCounters, RefuseToPassTheLastCounterInEitherDirection) {
  Link link = handshake(device_side(19));
  // The limit is 0xffffffff, so both directions start one step below it and have a single frame
  // left.
  SecureChannelTestPeer::set_counters(link.app, kCounterLimit - 1, kCounterLimit - 1);

  const Bytes last = link.app.seal(aad::kCommand, hex("01 01")).value();
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 4), hex("fffffffe"));
  EXPECT_EQ(error_text(link.app.seal(aad::kCommand, hex("01 01"))),
            "secure channel counter exhausted: a new ChannelOpen is needed");
  EXPECT_EQ(link.app.tx_counter(), kCounterLimit) << "never wraps back to 0";
  // The size is checked before the counter, so an oversized frame is reported as such even on a
  // channel that can send no more.
  EXPECT_EQ(error_text(link.app.seal(aad::kCommand, Bytes(300, 0))),
            "frame is 300 B, over the 224 B sealed limit");

  link.device.set_tx_counter(kCounterLimit - 1);
  // Counter fffffffe is still accepted and moves rx_next to the limit itself.
  EXPECT_TRUE(link.app.open(aad::kCommand, link.device.seal(aad::kCommand, {}).value()));
  EXPECT_EQ(link.app.rx_next(), kCounterLimit);

  // A forged frame at the end stays an authentication failure; a genuine one
  // ends the channel instead of turning rx_next back to 0.
  Bytes forged = hex("ffffffff");
  // Padded to the shortest valid length, which leaves an empty ciphertext and a tag of zeros. It
  // passes the length and counter checks and so reaches authentication.
  forged.resize(kMinSealedFrame, 0x00);
  EXPECT_EQ(error_text(link.app.open(aad::kCommand, forged)), "frame failed authentication");
  const Bytes final_frame = link.device.seal(aad::kCommand, hex("01")).value();
  // This frame is authentic and carries counter ffffffff. Accepting it would need rx_next to
  // become 2^32, which wraps to 0 in 32 bits and would let old frames in again.
  EXPECT_EQ(error_text(link.app.open(aad::kCommand, final_frame)),
            "secure channel counter exhausted: a new ChannelOpen is needed");
  EXPECT_EQ(link.app.rx_next(), kCounterLimit);
}

TEST(SecureChannelMove, LeavesNoUsableCopyBehind) {
  Link link = handshake(device_side(21));
  // Uses counter 0, so that the move has a state to carry over: the new object must go on with 1.
  ASSERT_TRUE(link.app.seal(aad::kAuth, {}));
  SecureChannel moved = std::move(link.app);
  EXPECT_EQ(moved.tx_counter(), 1u);
  const Bytes frame = moved.seal(aad::kAuth, hex("01 02")).value();
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), hex("00000001"));

  // Sealing with the moved-from value would repeat counter 1 under the same key.
  EXPECT_EQ(error_text(link.app.seal(aad::kAuth, hex("01 02"))),  // NOLINT(bugprone-use-after-move)
            "secure channel counter exhausted: a new ChannelOpen is needed");
}

}  // namespace
}  // namespace zelvo::adoption::channel
