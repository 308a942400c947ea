/*
 * Takes a connected peripheral through the secure handshake and key proof and leaves the result in
 * the shared service state. ensure_v1_unlocked asks v3_channel whether a channel is already held
 * and runs unlock_steps only when the lookup succeeds and finds none. Each step there can end the
 * attempt with its own failure text, and the channel is stored only after the proof. The
 * authorised mark is set last, while a failure clears mark, channel and session mark in one state
 * change.
 */
#include "device_service/unlock.hpp"

#include <algorithm>

#include "adoption/ble/device_info.hpp"
#include "adoption/v3_session/session.hpp"
#include "device_service/device_service.hpp"
#include "enrollment_store/async_store.hpp"
#include "platform/log/log.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace v3 = adoption::v3;

namespace {

// The ids "a" and "b" give ["a", "b"], and an empty list gives [].
std::string quoted_list(std::vector<std::string> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + ids[i] + '"';
  }
  return out + "]";
}

// Overwrites the key before its storage is given back.
void wipe(enrollment_store::EnrollmentKey& key) {
  // Writes through a volatile pointer must be carried out, so the compiler cannot drop them as
  // stores nobody reads.
  volatile std::uint8_t* bytes = key.data();
  for (std::size_t i = 0; i < key.size(); ++i) bytes[i] = 0;
}

// Holds a reference, so it must be declared after the key it wipes; its destructor then covers
// every later co_return and an exception too.
struct KeyWiper {
  enrollment_store::EnrollmentKey& key;
  ~KeyWiper() { wipe(key); }
};

// Everything up to a stored channel; the failure text otherwise.
asio::awaitable<Status> unlock_steps(const DeviceService& service, std::shared_ptr<ble::Peripheral> peripheral,
                                     const std::string& id) {
  auto info = co_await adoption::ble::read_device_info_within(peripheral, service.limits().device_info_read);
  if (!info) {
    platform::log::err("connect", "Auth v3: DeviceInfo read failed for " + id + ": " + info.error());
    co_return fail("could not read DeviceInfo: " + info.error());
  }
  // An auth model that is refused ends the attempt before the key store is asked for anything.
  if (auto refusal = adoption::ble::auth_model_refusal(info->auth_model)) co_return fail(*refusal);

  auto stored = co_await enrollment_store::get_key_async(info->serial);
  if (!stored) co_return fail("keychain read failed: " + stored.error());
  if (!*stored) co_return fail(std::string(kNoEnrollmentKey));
  enrollment_store::EnrollmentKey key = **stored;
  // The key now lives in the local copy, so the one inside the result is cleared at once instead
  // of lingering until the coroutine ends.
  wipe(**stored);
  KeyWiper wiper{key};

  // The handshake reads its replies from a stream of its own; the listener's
  // stream sees them too and ignores them.
  auto stream = co_await peripheral->notifications();
  if (!stream) co_return fail("notifications: " + stream.error());

  const adoption::v3_session::Limits limits{.reply = service.limits().unlock_reply};
  auto channel = co_await adoption::v3_session::open_channel(*peripheral, **stream, limits);
  if (!channel) co_return fail(channel.error());
  if (auto subscribed = co_await adoption::v3_session::subscribe_auth(*peripheral); !subscribed) {
    co_return fail(subscribed.error());
  }
  auto outcome = co_await adoption::v3_session::prove(*peripheral, **stream, *channel, key, limits);
  if (!outcome) co_return fail(outcome.error());
  // This outcome is a completed exchange, not an error, so the check above lets it through.
  if (*outcome == v3::ProveOutcome::NeedsEnrollment) co_return fail(std::string(kNoLongerRecognised));

  // Shared ownership lets a caller that got the channel from v3_channel go on using it after the
  // map entry is erased.
  auto held = std::make_shared<LockedSecureChannel>(std::move(*channel));
  auto stored_channel = service.with_ble_state([&](BleServiceState& state) { state.v3_channels[id] = held; });
  if (!stored_channel) co_return fail(std::string(kChannelNotStored));
  platform::log::err("connect", "Auth v3: " + id + " authorized, data plane sealed");
  co_return Status{};
}

}  // namespace

Result<std::shared_ptr<LockedSecureChannel>> v3_channel(const DeviceService& service, const std::string& device_id) {
  std::vector<std::string> holders;
  auto found = service.with_ble_state([&](const BleServiceState& state) {
    // Gathered in the same state access as the lookup, so the logged list matches what the lookup
    // saw.
    for (const auto& [id, channel] : state.v3_channels) holders.push_back(id);
    auto entry = state.v3_channels.find(device_id);
    return entry == state.v3_channels.end() ? nullptr : entry->second;
  });
  if (!found) {
    platform::log::err("v1", "channel lookup for " + device_id + " failed: " + found.error());
    return fail(found.error());
  }
  if (!*found) {
    std::ranges::sort(holders);
    platform::log::err("v1", "no Auth v3 channel for " + device_id + "; channels held for " + quoted_list(holders));
  }
  return *found;
}

asio::awaitable<void> ensure_v1_unlocked(DeviceService service, std::shared_ptr<ble::Peripheral> peripheral,
                                         std::string device_id) {
  // A default Status is success: with a channel already held neither branch below runs, and only
  // the mark is renewed.
  Status outcome;
  auto held = v3_channel(service, device_id);
  if (!held) {
    outcome = fail(held.error());
  } else if (!*held) {
    outcome = co_await unlock_steps(service, peripheral, device_id);
  }
  if (outcome) {
    (void)service.with_ble_state([&](BleServiceState& state) { state.v3_authorized.insert(device_id); });
    co_return;
  }
  platform::log::err("connect", "Auth v3: " + device_id + " not authorized \u2014 " + outcome.error());
  (void)service.with_ble_state([&](BleServiceState& state) {
    state.v3_authorized.erase(device_id);
    state.v3_channels.erase(device_id);
    state.v1_sessions_established.erase(device_id);
  });
}

}  // namespace zelvo::device_service
