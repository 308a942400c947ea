// Commands whose bodies are not built into this program yet: each answers
// "{command} is not available in this build" once its arguments have been taken.
// A body that lands elsewhere takes its placeholder out of this file.

#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {
namespace {

std::unexpected<std::string> unavailable(std::string_view command) { return fail(not_available(command)); }

}  // namespace

std::string not_available(std::string_view command) { return std::string(command) + " is not available in this build"; }

// Bluetooth device service, secure sessions, file cache.
asio::awaitable<Result<Json>> adopt_v3(std::string, std::string, DeviceService) { co_return unavailable("adopt_v3"); }
asio::awaitable<Result<Json>> adoption_reset_device(std::string, DeviceService, AppHandlePtr) {
  co_return unavailable("adoption_reset_device");
}
asio::awaitable<Result<Json>> adoption_scan(std::optional<std::uint64_t>, DeviceService) {
  co_return unavailable("adoption_scan");
}
asio::awaitable<Result<Json>> ble_iot_clear_credentials(std::string, DeviceService) {
  co_return unavailable("ble_iot_clear_credentials");
}
asio::awaitable<Result<Json>> ble_iot_start_provisioning(std::string, DeviceService) {
  co_return unavailable("ble_iot_start_provisioning");
}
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
asio::awaitable<Result<Json>> connect_ble_device(std::string, DeviceService) {
  co_return unavailable("connect_ble_device");
}
asio::awaitable<Result<Json>> get_app_capabilities(DeviceService) { co_return unavailable("get_app_capabilities"); }
asio::awaitable<Result<Json>> get_ble_scan_snapshot(DeviceService) { co_return unavailable("get_ble_scan_snapshot"); }
asio::awaitable<Result<Json>> initialize_ble(DeviceService) { co_return unavailable("initialize_ble"); }
asio::awaitable<Result<Json>> list_known_devices(DeviceService) { co_return unavailable("list_known_devices"); }
asio::awaitable<Result<Json>> load_ble_file_cache(std::string, AppHandlePtr) {
  co_return unavailable("load_ble_file_cache");
}
asio::awaitable<Result<Json>> probe_device_auth(std::string, DeviceService) {
  co_return unavailable("probe_device_auth");
}
asio::awaitable<Result<Json>> read_ble_system(std::string, DeviceService) { co_return unavailable("read_ble_system"); }
asio::awaitable<Result<Json>> read_device_rssi(std::string, DeviceService) {
  co_return unavailable("read_device_rssi");
}
asio::awaitable<Result<Json>> save_ble_cache_entry(std::string, std::string, std::string, std::string, AppHandlePtr) {
  co_return unavailable("save_ble_cache_entry");
}
asio::awaitable<Result<Json>> send_ble_command(std::string, std::string, DeviceService) {
  co_return unavailable("send_ble_command");
}
asio::awaitable<Result<Json>> send_ble_command_quick(std::string, std::string, DeviceService) {
  co_return unavailable("send_ble_command_quick");
}
asio::awaitable<Result<Json>> start_ble_scan(DeviceService) { co_return unavailable("start_ble_scan"); }
asio::awaitable<Result<Json>> stop_ble_scan(DeviceService) { co_return unavailable("stop_ble_scan"); }
asio::awaitable<Result<Json>> unlock_v3(std::string, DeviceService) { co_return unavailable("unlock_v3"); }
asio::awaitable<Result<Json>> unmanage_ble_device(std::string, DeviceService) {
  co_return unavailable("unmanage_ble_device");
}
// LAN, media server, USB.
asio::awaitable<Result<Json>> lan_discover(std::optional<std::uint64_t>, std::optional<std::string>) {
  co_return unavailable("lan_discover");
}
asio::awaitable<Result<Json>> media_upload_start(std::string, std::string) {
  co_return unavailable("media_upload_start");
}
Result<Json> media_upload_status() { return unavailable("media_upload_status"); }
Result<Json> media_upload_stop() { return unavailable("media_upload_stop"); }
// Account and adoption APIs, sound services, downloads.
asio::awaitable<Result<Json>> adoption_get_claim_info(std::string) { co_return unavailable("adoption_get_claim_info"); }
asio::awaitable<Result<Json>> adoption_get_iot_credentials_public(std::string, std::string) {
  co_return unavailable("adoption_get_iot_credentials_public");
}
asio::awaitable<Result<Json>> adoption_post_event(std::string, std::optional<std::string>, std::string) {
  co_return unavailable("adoption_post_event");
}
asio::awaitable<Result<Json>> adoption_redeem_claim(std::string, std::string, std::string) {
  co_return unavailable("adoption_redeem_claim");
}
asio::awaitable<Result<Json>> adoption_register_device(std::string, std::string, std::string, std::string,
                                                       std::string) {
  co_return unavailable("adoption_register_device");
}
asio::awaitable<Result<Json>> cloud_download_file_to_disk(std::string, std::string) {
  co_return unavailable("cloud_download_file_to_disk");
}
asio::awaitable<Result<Json>> cloud_download_firmware_to_disk(std::string, std::string) {
  co_return unavailable("cloud_download_firmware_to_disk");
}
asio::awaitable<Result<Json>> cloud_get_download_url(std::string, std::string) {
  co_return unavailable("cloud_get_download_url");
}
asio::awaitable<Result<Json>> cloud_get_firmware_latest(std::string) {
  co_return unavailable("cloud_get_firmware_latest");
}
asio::awaitable<Result<Json>> cloud_get_upload_url(std::string, std::string, std::string) {
  co_return unavailable("cloud_get_upload_url");
}
asio::awaitable<Result<Json>> cloud_list_library(std::string, std::optional<std::string>) {
  co_return unavailable("cloud_list_library");
}
asio::awaitable<Result<Json>> cloud_pick_and_upload_mp3(std::string) {
  co_return unavailable("cloud_pick_and_upload_mp3");
}
asio::awaitable<Result<Json>> cloud_upload_file_from_path(std::string, std::string, std::string) {
  co_return unavailable("cloud_upload_file_from_path");
}
asio::awaitable<Result<Json>> elevenlabs_generate_sound(AppHandlePtr, std::string, std::optional<float>) {
  co_return unavailable("elevenlabs_generate_sound");
}
asio::awaitable<Result<Json>> fetch_mp3_list() { co_return unavailable("fetch_mp3_list"); }

}  // namespace zelvo::lib::commands
