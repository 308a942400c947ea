#include "device_service/quick.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "device_service/known_devices.hpp"
#include "device_service/rejections.hpp"
#include "device_service/secure_requests.hpp"
#include "device_service/secure_write.hpp"
#include "device_service/unlock.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/timeout.hpp"
#include "v1_transport/log_preview.hpp"
#include "v1_transport/routing.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace runtime = platform::runtime;
namespace v1 = v1_transport;

namespace {

constexpr std::uint8_t kCommandAad = 0x04;

std::string whole_seconds(Limits::Duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// The write owns its peripheral and value, so that the limit may abandon it.
asio::awaitable<Status> write_owned(std::shared_ptr<ble::Peripheral> peripheral, ble::Characteristic characteristic,
                                    Bytes value, ble::WriteType type) {
  co_return co_await peripheral->write(std::move(characteristic), std::move(value), type);
}

asio::awaitable<runtime::AsyncMutex::Guard> lock_owned(std::shared_ptr<runtime::AsyncMutex> mutex) {
  co_return co_await mutex->lock();
}

// The controller answers a quick write with a status word of its own, which
// must not end the command that waits: the write owes it from the moment it
// goes out. A write the stack refused owes nothing.
void forgive_quick_status(BleServiceState& state, const std::string& device_id, std::uint64_t seq) {
  auto owed = state.quick_status_owed.find(device_id);
  if (owed == state.quick_status_owed.end()) return;
  std::erase_if(owed->second, [&](const SentCommand& quick) { return quick.seq == seq; });
  if (owed->second.empty()) state.quick_status_owed.erase(owed);
}

// Nothing answers a quick write: handed to the radio is its end.
Result<SentCommand> handed_over(const DeviceService& service, const std::string& device_id, std::uint64_t seq,
                                const std::string& command) {
  auto ended = service.with_ble_state(
      [&](BleServiceState& state) { record_end(state, device_id, seq, command, true, EndCause::sent); });
  if (!ended) return fail(ended.error());
  return SentCommand{seq, command};
}

asio::awaitable<Result<SentCommand>> quick_legacy_write(const DeviceService& service,
                                                        std::shared_ptr<ble::Peripheral> peripheral,
                                                        ble::Characteristic characteristic, std::string device_id,
                                                        std::string_view text, std::string command,
                                                        bool without_response) {
  auto number = service.with_ble_state([&](BleServiceState& state) {
    const std::uint64_t seq = next_command_seq(state);
    state.quick_status_owed[device_id].push_back(SentCommand{seq, command});
    return seq;
  });
  if (!number) co_return fail(number.error());
  const std::uint64_t seq = *number;
  const auto limit = service.limits().quick_write;
  auto written = co_await runtime::with_timeout(
      write_owned(std::move(peripheral), std::move(characteristic), Bytes(text.begin(), text.end()),
                  without_response ? ble::WriteType::without_response : ble::WriteType::with_response),
      limit);
  if (!written) {
    // It may still reach the controller: its status stays owed, and is
    // recorded as its end should it come.
    const std::string message = "Quick BLE write timed out after " + whole_seconds(limit) + "s.";
    (void)service.with_ble_state(
        [&](BleServiceState& state) { record_end(state, device_id, seq, command, false, EndCause::timeout, message); });
    co_return fail(rejection(kTimedOut, message));
  }
  if (!*written) {
    const std::string message = "Quick BLE write failed: " + written->error();
    (void)service.with_ble_state([&](BleServiceState& state) {
      forgive_quick_status(state, device_id, seq);
      record_end(state, device_id, seq, command, false, EndCause::link, message);
    });
    co_return fail(rejection(kLinkDown, message));
  }
  co_return handed_over(service, device_id, seq, command);
}

asio::awaitable<Result<SentCommand>> quick_secure_write(const DeviceService& service,
                                                        std::shared_ptr<ble::Peripheral> peripheral,
                                                        ble::Characteristic characteristic,
                                                        const std::string& device_id, std::string_view text,
                                                        std::string command, Bytes frame,
                                                        std::optional<std::string> refusal_without_channel) {
  const std::string shown = v1::log_safe_command_text(text);

  // Sealing and writing happen in one turn of the device's ordering lock, so
  // that frames reach the device in the order of their counters.
  auto ordering = secure_write_lock(service, device_id);
  if (!ordering) co_return fail(ordering.error());
  const auto limit = service.limits().quick_write;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string timed_out = "Quick BLE v1 write timed out after " + whole_seconds(limit) + "s.";

  auto turn = co_await runtime::with_timeout(lock_owned(*ordering), limit);
  if (!turn) co_return fail(rejection(kTimedOut, timed_out));

  auto held = v3_channel(service, device_id);
  if (!held) co_return fail("Quick BLE: could not seal " + shown + ": " + held.error());
  if (*held) {
    Result<Bytes> sealed = fail("");
    {
      std::lock_guard lock((*held)->mutex);
      auto s = (*held)->channel.seal(kCommandAad, frame);
      sealed = s ? Result<Bytes>(std::move(*s)) : fail(s.error().display());
    }
    if (!sealed) co_return fail("Quick BLE: could not seal " + shown + ": " + sealed.error());
    platform::log::out("v3-tx", device_id + " " + shown + ": quick sealed " + std::to_string(frame.size()) + " B -> " +
                                    std::to_string(sealed->size()) + " B");
    frame = std::move(*sealed);
  } else if (refusal_without_channel) {
    // The channel went away since the secret was let through on its account.
    co_return fail(rejection(kRefused, *refusal_without_channel));
  } else {
    platform::log::out("v3-tx", device_id + " " + shown + ": NO CHANNEL \u2014 quick write " +
                                    std::to_string(frame.size()) + " B in the clear");
  }

  const auto left = std::max(Limits::Duration::zero(), deadline - std::chrono::steady_clock::now());
  // The turn is given back when this returns, also when the write is abandoned:
  // a hung stack must not hold the device's ordering for ever.
  auto written = co_await runtime::with_timeout(
      write_owned(std::move(peripheral), std::move(characteristic), std::move(frame), ble::WriteType::with_response),
      left);
  if (!written) co_return fail(rejection(kTimedOut, timed_out));
  if (!*written) co_return fail(rejection(kLinkDown, "Quick BLE v1 write failed: " + written->error()));
  auto numbered = service.with_ble_state([](BleServiceState& state) { return next_command_seq(state); });
  if (!numbered) co_return fail(numbered.error());
  co_return handed_over(service, device_id, *numbered, command);
}

}  // namespace

asio::awaitable<Result<SentCommand>> send_ble_command_quick(DeviceService service, std::string device_id,
                                                            std::string command_text) {
  auto text = v1::quick_command_text(command_text);
  if (!text) co_return fail(rejection(kRefused, text.error()));

  // A link being set up (connected again, its secure session not started yet)
  // would take the frame in the clear, and a secure controller drops it: an
  // off sent the moment a controller is back would be lost. The write waits
  // for the preparation to end, within its own limit.
  auto preparing = service.link_preparation_lock(device_id);
  if (!preparing) co_return fail(preparing.error());
  {
    auto prepared = co_await runtime::with_timeout(lock_owned(*preparing), service.limits().quick_write);
    if (!prepared) {
      co_return fail(rejection(kLinkBeingSetUp, "Quick BLE write timed out after " +
                                                    whole_seconds(service.limits().quick_write) +
                                                    "s: the device's link was still being set up."));
    }
  }

  auto adapter = co_await service.primary_adapter();
  if (!adapter) co_return fail(adapter.error());
  if (!*adapter) co_return fail(rejection(kLinkDown, kQuickNoAdapter));

  auto peripherals = co_await (*adapter)->peripherals();
  if (!peripherals) {
    co_return fail(rejection(kLinkDown, "Quick BLE: unable to enumerate peripherals: " + peripherals.error()));
  }
  std::shared_ptr<ble::Peripheral> peripheral;
  for (auto& p : *peripherals) {
    if (p->id() == device_id) {
      peripheral = p;
      break;
    }
  }
  if (!peripheral) co_return fail(rejection(kLinkDown, "Quick BLE: device " + device_id + " not found on adapter."));

  const auto resolved = resolve_characteristics(*peripheral);
  v1::CommandCharacteristics offered;
  if (resolved.command_characteristic) offered.legacy_command = resolved.command_characteristic->properties;
  offered.secure_command = resolved.v1_command_characteristic.has_value();
  auto route = v1::route_quick_command(*text, offered, device_id);
  if (!route) co_return fail(rejection(kRefused, route.error()));

  // The device's channel, looked up once for a secure route; whether this
  // computer holds the device's enrollment key, asked at most once.
  std::optional<Result<std::shared_ptr<LockedSecureChannel>>> channel;
  if (std::holds_alternative<v1::QuickSecureRequest>(*route)) channel = v3_channel(service, device_id);
  const bool channel_held = channel && *channel && **channel;
  const bool channel_missing = channel && *channel && !**channel;
  std::optional<bool> enrolled;

  // A secret goes sealed or not at all to a device that could take it sealed.
  // The name is read as the main send path reads it, so no spelling slips by.
  std::optional<std::string> refusal_without_channel;
  const auto prepared = v1::prepare_command(*text);
  const std::string command = prepared ? prepared->name : std::string(*text);
  if (prepared && v1::carries_secret(prepared->name) && offered.secure_command) {
    const auto refusal = [&] { return *v1::clear_text_secret_refusal(prepared->name, device_id, false, true); };
    if (channel_held) {
      refusal_without_channel = refusal();
    } else {
      enrolled = co_await enrollment_key_stored(peripheral, service.limits().quick_write);
      if (*enrolled) co_return fail(rejection(kRefused, refusal()));
    }
  }

  // Without its channel, a frame to a controller enrolled with this computer
  // would go in the clear and be dropped there, while the write reports
  // success: the link has gone (or not come back yet), and the caller must know.
  if (channel_missing) {
    if (!enrolled) enrolled = co_await enrollment_key_stored(peripheral, service.limits().quick_write);
    if (*enrolled) {
      co_return fail(rejection(kNoSecureSession, channel_lost_message(v1::log_safe_command_text(*text), device_id)));
    }
  }

  if (const auto* legacy = std::get_if<v1::QuickLegacyWrite>(&*route)) {
    co_return co_await quick_legacy_write(service, peripheral, *resolved.command_characteristic, device_id, *text,
                                          command, legacy->without_response);
  }
  auto& secure = std::get<v1::QuickSecureRequest>(*route);
  co_return co_await quick_secure_write(service, peripheral, *resolved.v1_command_characteristic, device_id, *text,
                                        command, std::move(secure.frame), std::move(refusal_without_channel));
}

}  // namespace zelvo::device_service
