// The Bluetooth device service, secure sessions, the per-device file cache and
// the dispatcher's own debug_log.
// Each entry: name, body, then the arguments in the order they are taken
// (the order decides which failure is reported when several are bad).

#include "lib/command_table.hpp"

namespace zelvo::lib {

// Hands the dispatcher a view of this file's entries. Each factory deduces the parameter list from
// the body's signature and compares it at compile time with the descriptors' value types, so a
// changed body signature needs its entry changed too. That comparison sees types, not key strings:
// in save_ble_cache_entry, "deviceId", "key", "md5" and "content" are four std::string values, and
// swapping two of them still compiles but feeds the body the wrong text.
std::span<const CommandEntry> device_commands() {
  using namespace table;
  // Static because the returned span points into this array; it is built once, on the first call.
  // take_all stops at the first failure, so with both "deviceId" and "size" missing from
  // ble_ota_begin_url the answer is about "deviceId", and the service is not looked up. Sync
  // entries answer before their handler returns, async ones from a runtime task. The polled entry
  // tries its first body on the spot and takes the arguments again if the task has to run.
  static const CommandEntry entries[] = {
      async_command("adopt_v3", commands::adopt_v3, text("peripheralId"), text("peerLabel"), service("service")),
      async_command("adoption_reset_device", commands::adoption_reset_device, text("peripheralId"), service("ble"),
                    app_handle()),
      async_command("adoption_scan", commands::adoption_scan, opt_u64("timeoutSecs"), service("service")),
      async_command("ble_iot_clear_credentials", commands::ble_iot_clear_credentials, text("deviceId"),
                    service("service")),
      async_command("ble_iot_start_provisioning", commands::ble_iot_start_provisioning, text("deviceId"),
                    service("service")),
      async_command("ble_ota_begin_url", commands::ble_ota_begin_url, text("deviceId"), text("url"), text("variant"),
                    text("sha256"), u64("size"), service("service")),
      async_command("ble_provision_lan_key", commands::ble_provision_lan_key, text("deviceId"), opt_text("keyB64"),
                    service("service")),
      async_command("ble_set_hardware_token", commands::ble_set_hardware_token, text("deviceId"), text("token"),
                    service("service")),
      async_command("connect_ble_device", commands::connect_ble_device, text("deviceId"), service("service")),
      sync_command("debug_log", commands::debug_log, text("message")),
      async_command("get_app_capabilities", commands::get_app_capabilities, service("service")),
      sync_command("get_ble_protocol_info", commands::get_ble_protocol_info, service("service")),
      polled_command("get_ble_scan_snapshot", commands::get_ble_scan_snapshot_now, commands::get_ble_scan_snapshot,
                     opt_u64("sinceRevision"), service("service")),
      async_command("initialize_ble", commands::initialize_ble, service("service")),
      async_command("list_known_devices", commands::list_known_devices, service("service")),
      async_command("load_ble_file_cache", commands::load_ble_file_cache, text("deviceId"), app_handle()),
      async_command("probe_device_auth", commands::probe_device_auth, text("peripheralId"), service("service")),
      async_command("read_ble_system", commands::read_ble_system, text("deviceId"), service("service")),
      async_command("read_device_rssi", commands::read_device_rssi, text("peripheralId"), service("ble")),
      async_command("save_ble_cache_entry", commands::save_ble_cache_entry, text("deviceId"), text("key"), text("md5"),
                    text("content"), app_handle()),
      async_command("send_ble_command", commands::send_ble_command, text("deviceId"), text("commandText"),
                    service("service")),
      async_command("send_ble_command_quick", commands::send_ble_command_quick, text("deviceId"), text("commandText"),
                    service("service")),
      async_command("start_ble_scan", commands::start_ble_scan, service("service")),
      async_command("stop_ble_scan", commands::stop_ble_scan, service("service")),
      async_command("unlock_v3", commands::unlock_v3, text("peripheralId"), service("service")),
      async_command("unmanage_ble_device", commands::unmanage_ble_device, text("deviceId"), service("service")),
  };
  // The array converts to a span that carries its length, so a new entry needs no count updated.
  // The caller gets a view, not a copy.
  return entries;
}

}  // namespace zelvo::lib
