#pragma once

// The USB commands as the dispatcher calls them, with the arguments of the
// command table in its order. Each answers a JSON value or the error text the
// page receives unchanged. The asynchronous ones run their blocking work on the
// runtime's blocking pool, so they also take the runtime.
//
// The trailing UsbEnv is the system's by default; tests pass a simulated one.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "firmware_flash/env.hpp"
#include "firmware_flash/flash.hpp"
#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::runtime {
class Runtime;
}

namespace zelvo::firmware_flash {

using Json = platform::shell::Json;

inline constexpr std::string_view kFlashProgressEvent = "firmware-flash-progress";

// Synchronous. The list of SerialPortInfo; never fails.
Result<Json> usb_list_ports(const UsbEnv& env = system_env());

// Synchronous. The model words (lumo, brava, torvi, varlo, in this order) whose
// image is present in the resource directory; never fails.
Result<Json> usb_bundled_firmware(platform::shell::AppHandlePtr app);

// The serial as a JSON string.
asio::awaitable<Result<Json>> usb_read_serial(platform::runtime::Runtime& runtime, std::string port,
                                              UsbEnv env = system_env());

// FwInfo {version, variant, serial}.
asio::awaitable<Result<Json>> usb_read_fw_info(platform::runtime::Runtime& runtime, std::string port,
                                               UsbEnv env = system_env());

// Flashes the bundled image of `variant` to the controller on `port`, emitting
// "firmware-flash-progress" through `app`; answers null.
asio::awaitable<Result<Json>> usb_flash_firmware(platform::runtime::Runtime& runtime, platform::shell::AppHandlePtr app,
                                                 std::string port, std::string variant, UsbEnv env = system_env());

// The event's payload: {current, percent, stage, total}.
Json progress_payload(FlashStage stage, std::uint64_t current, std::uint64_t total);

}  // namespace zelvo::firmware_flash
