#include "lib/command_bodies.hpp"
#include "protocol/ble_protocol_info.hpp"

namespace zelvo::lib::commands {

// The service is taken only to require that the setup hook ran.
Result<Json> get_ble_protocol_info(DeviceService) {
  return Json(protocol::to_json(protocol::ble_protocol_info()));
}

}  // namespace zelvo::lib::commands
