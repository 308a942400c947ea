// Bluetooth device commands whose bodies are not built into this program yet: each answers
// "{command} is not available in this build". A body that lands elsewhere takes
// its placeholder out of this file.

#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {
namespace {

// The unnamed namespace gives this helper internal linkage, so the helpers of the same name in the
// other placeholder files do not clash with it at link time.
std::unexpected<std::string> unavailable(std::string_view command) { return fail(not_available(command)); }

}  // namespace

// Bluetooth device service, secure sessions, file cache.
asio::awaitable<Result<Json>> adopt_v3(std::string, std::string, DeviceService) { co_return unavailable("adopt_v3"); }
// The service and the application handle are accepted only to fit the signature. Nothing is sent
// to the device, so it is not reset.
asio::awaitable<Result<Json>> adoption_reset_device(std::string, DeviceService, AppHandlePtr) {
  co_return unavailable("adoption_reset_device");
}
// No scan starts, and the optional number is not looked at.
asio::awaitable<Result<Json>> adoption_scan(std::optional<std::uint64_t>, DeviceService) {
  co_return unavailable("adoption_scan");
}
asio::awaitable<Result<Json>> ble_iot_clear_credentials(std::string, DeviceService) {
  co_return unavailable("ble_iot_clear_credentials");
}
asio::awaitable<Result<Json>> ble_iot_start_provisioning(std::string, DeviceService) {
  co_return unavailable("ble_iot_start_provisioning");
}
// Four strings stand in a row before the number, so a caller that swaps two of them still
// compiles.
asio::awaitable<Result<Json>> ble_ota_begin_url(std::string, std::string, std::string, std::string, std::uint64_t,
                                                DeviceService) {
  co_return unavailable("ble_ota_begin_url");
}
asio::awaitable<Result<Json>> ble_provision_lan_key(std::string, std::optional<std::string>, DeviceService) {
  co_return unavailable("ble_provision_lan_key");
}
asio::awaitable<Result<Json>> ble_set_hardware_token(std::string, std::string, DeviceService) {
  co_return unavailable("ble_set_hardware_token");
}
asio::awaitable<Result<Json>> probe_device_auth(std::string, DeviceService) {
  co_return unavailable("probe_device_auth");
}
asio::awaitable<Result<Json>> read_ble_system(std::string, DeviceService) { co_return unavailable("read_ble_system"); }
// This command and the quick one below take the same arguments; only the name in the answer tells
// their failures apart.
asio::awaitable<Result<Json>> send_ble_command(std::string, std::string, DeviceService) {
  co_return unavailable("send_ble_command");
}
asio::awaitable<Result<Json>> send_ble_command_quick(std::string, std::string, DeviceService) {
  co_return unavailable("send_ble_command_quick");
}
asio::awaitable<Result<Json>> unlock_v3(std::string, DeviceService) { co_return unavailable("unlock_v3"); }
// The service is not called, so a managed device stays managed after this failure.
asio::awaitable<Result<Json>> unmanage_ble_device(std::string, DeviceService) {
  co_return unavailable("unmanage_ble_device");
}

}  // namespace zelvo::lib::commands
