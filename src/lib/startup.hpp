#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace zelvo::device_service {
struct Limits;
}
namespace zelvo::platform::ble {
class Central;
}

namespace zelvo::lib {

inline constexpr std::string_view kCheckForUpdatesId = "check_for_updates";
inline constexpr std::string_view kCheckForUpdatesText = "Check for Updates\u2026";
inline constexpr std::string_view kCheckForUpdatesEvent = "menu://check-for-updates";

inline constexpr std::string_view kManagedDevicesFile = "managed-ble-devices.json";
inline constexpr std::string_view kEnrollmentKeysFile = "ble-enrollment-keys.json";
// One mark per LAN key: no frame counter at or above it was used yet.
inline constexpr std::string_view kLanCounterMarksDir = "lan-counter-marks";
inline constexpr std::string_view kLanStatusCountersDir = "lan-status-counters";
// How long the ending process waits for the offs of held LAN outputs to go out.
inline constexpr std::chrono::milliseconds kLanOffsAtQuit{300};

// The one-time wiring on the main thread before the page can issue commands:
// persistence and enrollment-store paths, the device service as managed state with
// the application handle, and the application menu.
Status setup(platform::shell::App& app);

// `setup` on a given central with given limits: the window-less test bridge
// runs the same wiring on its own simulated radio with shortened limits.
Status setup_with(platform::shell::App& app, std::shared_ptr<platform::ble::Central> central,
                  const device_service::Limits& limits);

// Inserts "Check for Updates…" after the first entry of the first submenu and
// installs the result as the application menu.
Status install_app_menu(platform::shell::App& app);

// The menu with the update item in place; unchanged when the first top-level item
// is not a submenu or the menu is empty.
platform::shell::Menu with_update_item(platform::shell::Menu menu);

// Forwards the update item's clicks to the page; other items act by themselves.
void on_menu_event(platform::shell::AppHandle& app, std::string_view item_id);

// The process entry: loads .env, builds the shell with the setup hook and the
// dispatcher, produces the context on its own thread and runs the event loop.
// Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace zelvo::lib
