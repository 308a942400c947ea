// The LAN client, the one-shot media server and the USB console and flashing.
// Each entry: name, body, then the arguments in the order they are taken
// (the order decides which failure is reported when several are bad).

#include "lib/command_table.hpp"

namespace zelvo::lib {

std::span<const CommandEntry> transport_commands() {
  using namespace table;
  static const CommandEntry entries[] = {
      async_command("lan_discover", commands::lan_discover, runtime(), opt_u64("timeoutMs"), opt_text("expectSerial")),
      async_command("lan_live_output", commands::lan_live_output, text("ip"), opt_u16("udpPort"), text("keyB64"),
                    text("output"), boolean("state"), calling_page(), own_responder()),
      async_command("lan_provision", commands::lan_provision, text("ip"), opt_u16("port"), json("fields")),
      async_command("lan_send_command", commands::lan_send_command, text("ip"), opt_u16("tcpPort"), text("keyB64"),
                    opt_text("id"), text("command"), opt_json("args"), opt_boolean("urgent")),
      async_command("lan_status_listen", commands::lan_status_listen, app_handle(), peers("peers")),
      async_command("lan_write_file_staged", commands::lan_write_file_staged, text("ip"), opt_u16("tcpPort"),
                    text("keyB64"), text("file"), text("content")),
      async_command("media_upload_start", commands::media_upload_start, text("path"), text("deviceIp")),
      sync_command("media_upload_status", commands::media_upload_status),
      sync_command("media_upload_stop", commands::media_upload_stop),
      sync_command("usb_bundled_firmware", commands::usb_bundled_firmware, app_handle()),
      async_command("usb_flash_firmware", commands::usb_flash_firmware, runtime(), app_handle(), text("port"), text("variant")),
      sync_command("usb_list_ports", commands::usb_list_ports),
      async_command("usb_read_fw_info", commands::usb_read_fw_info, runtime(), text("port")),
      async_command("usb_read_serial", commands::usb_read_serial, runtime(), text("port")),
  };
  return entries;
}

}  // namespace zelvo::lib
