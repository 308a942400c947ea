#include "adoption/v3_session/reset.hpp"

#include "adoption/ble/device_info.hpp"
#include "adoption/ble/gatt.hpp"
#include "adoption/ble/link.hpp"
#include "adoption/v3/messages.hpp"
#include "device_service/file_cache.hpp"
#include "device_service/forget.hpp"
#include "device_service/secure_write.hpp"
#include "device_service/unlock.hpp"
#include "enrollment_store/async_store.hpp"
#include "platform/log/log.hpp"

#include <utility>

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::adoption::v3_session {

namespace pble = platform::ble;
namespace abl = adoption::ble;
namespace log = platform::log;
using device_service::BleServiceState;
using device_service::DeviceService;

namespace {

// The adapter's peripheral with exactly this id; the error texts are the reset's.
asio::awaitable<Result<std::shared_ptr<pble::Peripheral>>> known_peripheral(const DeviceService& service,
                                                                           const std::string& peripheral_id) {
  auto adapter = co_await service.get_adapter();
  if (!adapter) co_return fail(adapter.error());
  if (!*adapter) co_return fail(std::string(kResetNoAdapter));
  auto listed = co_await (*adapter)->peripherals();
  if (!listed) co_return fail("peripherals: " + listed.error());
  auto peripheral = match_peripheral_id(*listed, peripheral_id);
  if (!peripheral) co_return fail(not_connected_message(peripheral_id));
  co_return peripheral;
}

void clear_file_cache(const std::filesystem::path& data_dir, const std::string& peripheral_id) {
  auto removed = device_service::file_cache::remove(data_dir, peripheral_id);
  if (!removed) {
    log::err("reset", "could not clear the cache for " + peripheral_id + ": " + removed.error());
  } else if (*removed) {
    log::out("reset", "cleared the file cache for " + peripheral_id);
  }
}

}  // namespace

std::string not_connected_message(std::string_view peripheral_id) {
  return "Device " + std::string(peripheral_id) + " is not connected.";
}

std::shared_ptr<pble::Peripheral> match_peripheral_id(const std::vector<std::shared_ptr<pble::Peripheral>>& peripherals,
                                                      std::string_view peripheral_id) {
  for (const auto& p : peripherals) {
    if (p && p->id() == peripheral_id) return p;
  }
  return nullptr;
}

asio::awaitable<std::optional<std::string>> device_serial(DeviceService service, std::string peripheral_id) {
  auto peripheral = co_await known_peripheral(service, peripheral_id);
  if (!peripheral) co_return std::nullopt;
  // The reset waits for this read: a hung stack must not hold it for ever.
  auto info = co_await abl::read_device_info_within(std::move(*peripheral), service.limits().device_info_read);
  if (!info || info->serial.empty()) co_return std::nullopt;
  co_return info->serial;
}

asio::awaitable<Status> factory_reset_device(DeviceService service, std::string peripheral_id) {
  auto peripheral = co_await known_peripheral(service, peripheral_id);
  if (!peripheral) co_return fail(peripheral.error());

  auto held = device_service::v3_channel(service, peripheral_id);
  if (!held) co_return fail(held.error());
  if (!*held) co_return fail(std::string(kResetNeedsChannel));

  auto device_mgmt = abl::require_char(**peripheral, abl::gatt::kDeviceMgmt);
  if (!device_mgmt) co_return fail(std::string(kNoDeviceMgmt));

  // Sealed and written in one turn of the device's ordering lock, like every
  // sealed frame: a request sealed after the Reset cannot reach the controller
  // first, which would drop the Reset for its lower counter. The write is
  // bounded, so a hung stack fails the reset instead of holding the lock.
  const auto frame = v3::encode_reset();
  log::out("v3", "\u2192 DeviceMgmt::Reset (" + std::to_string(frame.size() + channel::kSealOverhead) + " bytes) to " +
                     peripheral_id);
  auto written = co_await device_service::seal_and_write(service, *peripheral, *device_mgmt, peripheral_id,
                                                          channel::aad::kDeviceMgmt, frame,
                                                          pble::WriteType::with_response, /*require_channel=*/true);
  if (!written) {
    using Kind = device_service::SecureWriteError::Kind;
    switch (written.error().kind) {
      case Kind::unavailable: co_return fail(written.error().text);
      case Kind::no_channel: co_return fail(std::string(kResetNeedsChannel));
      case Kind::seal: co_return fail("seal Reset: " + written.error().text);
      case Kind::write: co_return fail("write DeviceMgmt::Reset: " + written.error().text);
    }
  }

  (void)service.with_ble_state([&](BleServiceState& state) {
    state.v3_channels.erase(peripheral_id);
    state.v3_authorized.erase(peripheral_id);
    state.v1_sessions_established.erase(peripheral_id);
  });
  (void)service.with_session_started_ids(
      [&](device_service::SessionStartedMarks& marks) { marks.erase(peripheral_id); });
  co_return Status{};
}

asio::awaitable<Status> adoption_reset_device(DeviceService service, std::string peripheral_id,
                                              std::optional<std::filesystem::path> data_dir) {
  // Read before the controller is told to forget everything.
  auto serial = co_await device_serial(service, peripheral_id);

  auto reset = co_await factory_reset_device(service, peripheral_id);
  if (!reset) co_return reset;

  if (serial) {
    auto dropped = co_await enrollment_store::delete_key_async(*serial);
    if (!dropped) log::err("reset", "could not drop the enrollment key for " + *serial + ": " + dropped.error());
  }
  if (data_dir) clear_file_cache(*data_dir, peripheral_id);
  (void)co_await device_service::unmanage_ble_device(service, peripheral_id);
  co_return Status{};
}

}  // namespace zelvo::adoption::v3_session
