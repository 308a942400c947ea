/*
 * Runs the controller handshake and the sealed exchanges that follow it, with a failure at a radio
 * or sealing step reported in a text that names the step. open_channel sends a fresh public key,
 * waits for one notification and passes both to derive_channel, which yields the SecureChannel the
 * later exchanges need. enroll and prove both go through auth_exchange, which uses one channel and
 * one notification stream for request and reply, so a second exchange begun before the first has
 * its reply could take the wrong notification.
 */
#include "adoption/v3_session/session.hpp"

#include "adoption/ble/gatt.hpp"
#include "adoption/ble/link.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/x25519.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace zelvo::adoption::v3_session {

namespace pble = zelvo::platform::ble;
namespace crypto = zelvo::platform::crypto;
namespace abl = zelvo::adoption::ble;

namespace {

// Overwrites a secret when the handshake's frame lets go of it, on success and
// on every failure alike.
template <class Container>
class WipeOnExit {
 public:
  // Keeps only a reference, so the secret has to be declared before its guard: locals are
  // destroyed in reverse order, and the wipe then runs while the storage still exists.
  explicit WipeOnExit(Container& secret) : secret_(secret) {}
  ~WipeOnExit() {
    // OPENSSL_cleanse is not optimised away, as a plain memset on memory about to be released may
    // be.
    if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  }
  // A copy would refer to the same secret and wipe it at the end of its own scope, while the
  // original's owner may still be reading it.
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Container& secret_;
};

bool all_zero(const crypto::Key32& bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// The handshake's arithmetic once the controller's reply is in: its key and
// nonce, the refusal of a small-order key, and the channel key.
Result<channel::SecureChannel> derive_channel(const crypto::X25519PrivateKey& own_private,
                                              const channel::PublicKey& client_pub, ByteView notified) {
  auto reply = v3::parse_channel_open(notified);
  if (!reply) return fail(reply.error());

  auto computed = crypto::x25519_shared_secret(own_private, reply->server_pub);
  if (!computed) return fail(computed.error());
  WipeOnExit wipe_shared(*computed);
  // A small-order public key gives a zero result for every private key, so the channel key would
  // depend only on the nonce, which came unsealed, and the fixed label.
  if (all_zero(*computed)) return fail(std::string(kDegenerateKey));

  auto derived = crypto::hkdf_sha256(reply->channel_nonce, *computed, as_bytes(kChannelKeyLabel), 32);
  if (!derived) return fail(derived.error());
  WipeOnExit wipe_derived(*derived);
  channel::ChannelKey key{};
  WipeOnExit wipe_key(key);
  // The copy checks no bounds, so the 32 bytes asked of HKDF must fit in ChannelKey.
  std::ranges::copy(*derived, key.begin());
  return channel::SecureChannel(key, client_pub, reply->server_pub, reply->channel_nonce, reply->pairable);
}

}  // namespace

asio::awaitable<Result<channel::SecureChannel>> open_channel(pble::Peripheral& peripheral,
                                                             pble::NotificationStream& stream, Limits limits) {
  auto chr = abl::require_char(peripheral, abl::gatt::kSecureChannel);
  if (!chr) co_return fail(chr.error());
  // Subscribed before the write below, since a reply sent to an unsubscribed characteristic would
  // be lost and the wait would run out.
  auto subscribed = co_await peripheral.subscribe(*chr);
  if (!subscribed) co_return fail("subscribe SecureChannel: " + subscribed.error());

  auto pair = crypto::x25519_generate();
  if (!pair) co_return fail(pair.error());
  // The guard lives in the coroutine frame, so the key is also wiped if the frame is destroyed
  // while suspended at a wait.
  WipeOnExit wipe_private(pair->private_key);

  auto written =
      co_await peripheral.write(*chr, v3::encode_channel_open(pair->public_key), pble::WriteType::with_response);
  if (!written) co_return fail("write ChannelOpen: " + written.error());

  auto notified = co_await abl::wait_for_notify(stream, limits.reply, chr->uuid);
  if (!notified) co_return fail("ChannelOpen reply: " + notified.error());
  co_return derive_channel(pair->private_key, pair->public_key, *notified);
}

// Needed once before the first auth_exchange on a link, because auth_exchange writes and waits but
// does not subscribe.
asio::awaitable<Status> subscribe_auth(pble::Peripheral& peripheral) {
  auto chr = abl::require_char(peripheral, abl::gatt::kAuth);
  if (!chr) co_return fail(chr.error());
  auto subscribed = co_await peripheral.subscribe(*chr);
  if (!subscribed) co_return fail("subscribe Auth: " + subscribed.error());
  co_return Status{};
}

// The request is taken by value and lives in the coroutine frame; peripheral, stream and channel
// are references that the caller must keep alive until the exchange has finished.
asio::awaitable<Result<Bytes>> auth_exchange(pble::Peripheral& peripheral, pble::NotificationStream& stream,
                                             channel::SecureChannel& channel, Bytes request, Limits limits) {
  auto chr = abl::require_char(peripheral, abl::gatt::kAuth);
  if (!chr) co_return fail(chr.error());
  auto sealed = channel.seal(channel::aad::kAuth, request);
  if (!sealed) co_return fail("seal Auth frame: " + sealed.error().display());
  auto written = co_await peripheral.write(*chr, std::move(*sealed), pble::WriteType::with_response);
  if (!written) co_return fail("write Auth frame: " + written.error());
  auto notified = co_await abl::wait_for_notify(stream, limits.reply, chr->uuid);
  if (!notified) co_return fail("Auth reply: " + notified.error());
  auto opened = channel.open(channel::aad::kAuth, *notified);
  if (!opened) co_return fail("open Auth reply: " + opened.error().display());
  co_return std::move(*opened);
}

asio::awaitable<Result<v3::EnrollReply>> enroll(pble::Peripheral& peripheral, pble::NotificationStream& stream,
                                                channel::SecureChannel& channel, Limits limits) {
  auto reply = co_await auth_exchange(peripheral, stream, channel, v3::encode_enroll(), limits);
  if (!reply) co_return fail(reply.error());
  // The reply carries the new enrollment key: wipe the plaintext once read.
  WipeOnExit wipe_reply(*reply);
  co_return v3::parse_enroll(*reply);
}

// The enrollment key goes only to channel.proof; the frame that is sealed and written carries the
// resulting proof.
asio::awaitable<Result<v3::ProveOutcome>> prove(pble::Peripheral& peripheral, pble::NotificationStream& stream,
                                                channel::SecureChannel& channel,
                                                const channel::EnrollmentKey& enrollment_key, Limits limits) {
  auto proof = channel.proof(enrollment_key);
  if (!proof) co_return fail(proof.error());
  auto reply = co_await auth_exchange(peripheral, stream, channel, v3::encode_prove(*proof), limits);
  if (!reply) co_return fail(reply.error());
  co_return v3::parse_prove(*reply);
}

}  // namespace zelvo::adoption::v3_session
