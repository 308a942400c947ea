#pragma once

// The steps that turn a connected controller into an authenticated secure
// session: the ChannelOpen handshake, the Auth subscription, and the sealed Auth
// exchanges Enroll and Prove. Calling order on one link: open the peripheral's
// notification stream, open_channel, subscribe_auth, then enroll and prove one
// at a time. The steps keep nothing; the link, stream and channel are the
// caller's, and each step holds the channel exclusively while it runs.

#include "adoption/channel/secure_channel.hpp"
#include "adoption/v3/messages.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace zelvo::adoption::v3_session {

struct Limits {
  // Every reply (ChannelOpen, Enroll, Prove) is awaited this long; nothing is resent.
  std::chrono::steady_clock::duration reply = std::chrono::seconds(5);
};

// HKDF-SHA-256 info of the channel key.
inline constexpr std::string_view kChannelKeyLabel = "zelvo-ble-chan-v1";

inline constexpr std::string_view kDegenerateKey =
    "device returned a degenerate handshake key \u2014 refusing to continue";

// Subscribes SecureChannel, sends ChannelOpen in plaintext and derives the channel
// key from the reply. A controller key of small order (all-zero shared secret) is
// refused before any key is derived. The ephemeral private key and the shared
// secret are wiped on every way out.
asio::awaitable<Result<channel::SecureChannel>> open_channel(platform::ble::Peripheral& peripheral,
                                                             platform::ble::NotificationStream& stream,
                                                             Limits limits = {});

asio::awaitable<Status> subscribe_auth(platform::ble::Peripheral& peripheral);

// Seals `request` for Auth, writes it with response and opens the reply. The
// channel's send counter advances even when the write fails.
asio::awaitable<Result<Bytes>> auth_exchange(platform::ble::Peripheral& peripheral,
                                             platform::ble::NotificationStream& stream,
                                             channel::SecureChannel& channel, Bytes request, Limits limits = {});

asio::awaitable<Result<v3::EnrollReply>> enroll(platform::ble::Peripheral& peripheral,
                                                platform::ble::NotificationStream& stream,
                                                channel::SecureChannel& channel, Limits limits = {});

// NotAuthorized from the controller reads as NeedsEnrollment.
asio::awaitable<Result<v3::ProveOutcome>> prove(platform::ble::Peripheral& peripheral,
                                                platform::ble::NotificationStream& stream,
                                                channel::SecureChannel& channel,
                                                const channel::EnrollmentKey& enrollment_key, Limits limits = {});

}  // namespace zelvo::adoption::v3_session
