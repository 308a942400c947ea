#pragma once

// The typed body of every command: what runs once the dispatcher has taken the
// command's arguments, in table order, out of the call. The table (commands_*.cpp)
// checks at compile time that each body's parameters are exactly the types its
// argument list yields, so a body's signature cannot drift from its arguments.
//
// Parameters are taken by value: an asynchronous body is a coroutine that outlives
// the call, so it must own everything it reads. An absent optional argument (key
// missing or null) arrives as std::nullopt; the body applies its own default.
// A body answers a JSON value or its error text, which the page receives unchanged.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_service/device_service.hpp"
#include "lib/command_args.hpp"
#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::runtime {
class Runtime;
}

namespace zelvo::lib::commands {

using device_service::DeviceService;
using platform::runtime::Runtime;
using platform::shell::AppHandlePtr;

// Bluetooth device service, secure sessions and the per-device file cache (table in commands_device.cpp).
asio::awaitable<Result<Json>> adopt_v3(std::string peripheral_id, std::string peer_label, DeviceService service);
asio::awaitable<Result<Json>> adoption_reset_device(std::string peripheral_id, DeviceService ble, AppHandlePtr app);
asio::awaitable<Result<Json>> adoption_scan(std::optional<std::uint64_t> timeout_secs, DeviceService service);
asio::awaitable<Result<Json>> ble_iot_clear_credentials(std::string device_id, DeviceService service);
asio::awaitable<Result<Json>> ble_iot_start_provisioning(std::string device_id, DeviceService service);
asio::awaitable<Result<Json>> ble_ota_begin_url(std::string device_id, std::string url, std::string variant,
                                                std::string sha256, std::uint64_t size, DeviceService service);
asio::awaitable<Result<Json>> ble_provision_lan_key(std::string device_id, std::optional<std::string> key_b64,
                                                    DeviceService service);
asio::awaitable<Result<Json>> ble_set_hardware_token(std::string device_id, std::string token, DeviceService service);
asio::awaitable<Result<Json>> connect_ble_device(std::string device_id, DeviceService service);
// Synchronous: runs on the main thread before the dispatcher returns.
// Writes `message` and a line feed to standard output as they are; answers null.
Result<Json> debug_log(std::string message);
asio::awaitable<Result<Json>> get_app_capabilities(DeviceService service);
// Synchronous: runs on the main thread before the dispatcher returns.
// The service is required to be managed but not otherwise used.
Result<Json> get_ble_protocol_info(DeviceService service);
// Answers the snapshot's JSON text, made once per state revision.
asio::awaitable<Result<std::shared_ptr<const std::string>>> get_ble_scan_snapshot(
    std::optional<std::uint64_t> since_revision, DeviceService service);
// Synchronous, before the above: the short answer to a poller holding the
// current revision when nothing can have moved (else none, and the task runs).
std::optional<std::shared_ptr<const std::string>> get_ble_scan_snapshot_now(std::optional<std::uint64_t> since_revision,
                                                                            DeviceService service);
asio::awaitable<Result<Json>> initialize_ble(DeviceService service);
asio::awaitable<Result<Json>> list_known_devices(DeviceService service);
asio::awaitable<Result<Json>> load_ble_file_cache(std::string device_id, AppHandlePtr app);
asio::awaitable<Result<Json>> probe_device_auth(std::string peripheral_id, DeviceService service);
asio::awaitable<Result<Json>> read_ble_system(std::string device_id, DeviceService service);
asio::awaitable<Result<Json>> read_device_rssi(std::string peripheral_id, DeviceService ble);
asio::awaitable<Result<Json>> save_ble_cache_entry(std::string device_id, std::string key, std::string md5,
                                                   std::string content, AppHandlePtr app);
asio::awaitable<Result<Json>> send_ble_command(std::string device_id, std::string command_text, DeviceService service);
asio::awaitable<Result<Json>> send_ble_command_quick(std::string device_id, std::string command_text,
                                                     DeviceService service);
asio::awaitable<Result<Json>> start_ble_scan(DeviceService service);
asio::awaitable<Result<Json>> stop_ble_scan(DeviceService service);
asio::awaitable<Result<Json>> unlock_v3(std::string peripheral_id, DeviceService service);
asio::awaitable<Result<Json>> unmanage_ble_device(std::string device_id, DeviceService service);

// LAN, media server and USB (table in commands_transport.cpp).
asio::awaitable<Result<Json>> lan_discover(Runtime* runtime, std::optional<std::uint64_t> timeout_ms,
                                           std::optional<std::string> expect_serial);
// The heartbeat of an "on" belongs to the calling page and ends with it.
// Answers through `responder` while the call still holds its output's turn,
// so overlapping calls for one output are answered in the order they were sent.
asio::awaitable<Result<Json>> lan_live_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                              std::string key_b64, std::string output, bool state,
                                              std::optional<platform::shell::PageId> page,
                                              platform::shell::Responder responder);
asio::awaitable<Result<Json>> lan_provision(std::string ip, std::optional<std::uint16_t> port, Json fields);
// `urgent` (an off): takes the lane's next turn, ahead of waiting commands and
// between a staged write's chunks.
asio::awaitable<Result<Json>> lan_send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                               std::string key_b64, std::optional<std::string> id, std::string command,
                                               std::optional<Json> args, std::optional<bool> urgent);
asio::awaitable<Result<Json>> lan_status_listen(AppHandlePtr app, std::vector<StatusPeerArg> peers);
asio::awaitable<Result<Json>> lan_write_file_staged(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                    std::string key_b64, std::string file, std::string content);
asio::awaitable<Result<Json>> media_upload_start(std::string path, std::string device_ip);
// Synchronous: runs on the main thread before the dispatcher returns.
Result<Json> media_upload_status();
// Synchronous: runs on the main thread before the dispatcher returns.
Result<Json> media_upload_stop();
// Synchronous: runs on the main thread before the dispatcher returns.
Result<Json> usb_bundled_firmware(AppHandlePtr app);
asio::awaitable<Result<Json>> usb_flash_firmware(Runtime* runtime, AppHandlePtr app, std::string port,
                                                 std::string variant);
// Synchronous: runs on the main thread before the dispatcher returns.
Result<Json> usb_list_ports();
asio::awaitable<Result<Json>> usb_read_fw_info(Runtime* runtime, std::string port);
asio::awaitable<Result<Json>> usb_read_serial(Runtime* runtime, std::string port);

// Account and adoption APIs, sound services, files on disk (table in commands_cloud.cpp).
asio::awaitable<Result<Json>> adoption_get_claim_info(std::string claim_code);
asio::awaitable<Result<Json>> adoption_get_iot_credentials_public(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> adoption_post_event(std::string event, std::optional<std::string> device_id,
                                                  std::string access_token);
asio::awaitable<Result<Json>> adoption_redeem_claim(std::string claim_code, std::string label,
                                                    std::string access_token);
asio::awaitable<Result<Json>> adoption_register_device(std::string serial_number, std::string provisioning_id,
                                                       std::string model, std::string label, std::string access_token);
asio::awaitable<Result<Json>> cloud_delete_device(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_device_command_list(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_device_command_send(std::string device_id, std::string command, Json args,
                                                        std::string access_token);
asio::awaitable<Result<Json>> cloud_device_command_status(std::string device_id, std::string command_id,
                                                          std::string access_token);
asio::awaitable<Result<Json>> cloud_devices_claim_code(std::string access_token);
asio::awaitable<Result<Json>> cloud_download_file_to_disk(std::string download_url, std::string default_name);
asio::awaitable<Result<Json>> cloud_download_firmware_to_disk(std::string download_url, std::string default_name,
                                                              std::optional<std::string> sha256,
                                                              std::optional<std::uint64_t> size);
asio::awaitable<Result<Json>> cloud_get_alert(std::string device_id, std::string alert_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_get_alert_config(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_get_device(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_get_device_lan_key(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_get_device_shadow(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_get_diagnostic(std::string device_id, std::string diagnostic_id,
                                                   std::string access_token);
asio::awaitable<Result<Json>> cloud_get_download_url(std::string key, std::string access_token);
asio::awaitable<Result<Json>> cloud_get_firmware_latest(std::string variant);
asio::awaitable<Result<Json>> cloud_get_library_download_url(std::string item_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_get_upload_url(std::string path, std::string content_type,
                                                   std::string access_token);
asio::awaitable<Result<Json>> cloud_hardware_create_token(std::string label, std::string access_token);
asio::awaitable<Result<Json>> cloud_hardware_list_tokens(std::string access_token);
asio::awaitable<Result<Json>> cloud_hardware_revoke_token(std::string token_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_iot_deprovision(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_iot_live_control_grant(std::string identity_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_iot_status(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_list_alerts(std::string device_id, std::string access_token,
                                                std::optional<std::uint32_t> limit);
asio::awaitable<Result<Json>> cloud_list_devices(std::string access_token);
asio::awaitable<Result<Json>> cloud_list_diagnostics(std::string device_id, std::optional<std::uint32_t> limit,
                                                     std::string access_token);
asio::awaitable<Result<Json>> cloud_list_files(std::string prefix, std::string access_token);
asio::awaitable<Result<Json>> cloud_list_library(std::string access_token, std::optional<std::string> item_type);
asio::awaitable<Result<Json>> cloud_pick_and_upload_mp3(Runtime* runtime, std::string access_token);
asio::awaitable<Result<Json>> cloud_provision_iot_credentials(std::string device_id, std::string access_token);
asio::awaitable<Result<Json>> cloud_register_device(std::string label, std::string controller_json,
                                                    std::string system_json, std::string access_token);
asio::awaitable<Result<Json>> cloud_submit_diagnostic(std::string device_id, std::string payload_json,
                                                      std::string access_token);
asio::awaitable<Result<Json>> cloud_update_alert_config(std::string device_id, std::string access_token,
                                                        std::optional<bool> alert_enabled,
                                                        std::optional<std::string> alert_email,
                                                        std::optional<Json> thresholds);
asio::awaitable<Result<Json>> cloud_update_device_shadow(std::string device_id, std::string access_token, Json desired);
asio::awaitable<Result<Json>> cloud_upload_file_from_path(Runtime* runtime, std::string file_path, std::string s3_key,
                                                          std::string access_token);
asio::awaitable<Result<Json>> elevenlabs_generate_sound(AppHandlePtr app, std::string prompt,
                                                        std::optional<float> duration_seconds);
asio::awaitable<Result<Json>> fetch_mp3_list();
asio::awaitable<Result<Json>> open_show_file_from_disk();
asio::awaitable<Result<Json>> pick_media_file();
asio::awaitable<Result<Json>> save_file_to_disk(std::string default_name, std::string contents);
asio::awaitable<Result<Json>> save_show_container_to_disk(std::string default_name, std::string contents);
asio::awaitable<Result<Json>> wait_for_cloud_auth_callback(std::uint16_t port, std::uint64_t timeout_ms,
                                                           std::string expected_state);

}  // namespace zelvo::lib::commands
