#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::lib::settings {

// Origin of the signed update feed (HTTPS). Setting: ZELVO_UPDATE_ORIGIN.
std::string update_origin();

// The settings a user may keep in a .env file: the ones documented for users
// below and in the cloud clients. Nothing else is taken from the file.
inline constexpr std::array<std::string_view, 9> kUserSettings = {
    "ZELVO_API_ORIGIN",         "ZELVO_SIGN_IN_ORIGIN",          "ZELVO_SOUND_CATALOGUE_ORIGIN",
    "ZELVO_SOUND_GENERATION_ORIGIN", "ELEVEN_LABS_API_KEY",     "ZELVO_BLE_BACKEND",
    "ZELVO_SIM_DEVICES",        "ZELVO_SHOW_CONTAINER_KEY",      "ZELVO_UPDATE_ORIGIN",
};

// The test hooks below (lib/test_hooks.hpp) are honoured only by builds made
// with ZELVO_TEST_HOOKS, and only from the launching environment.

// A PEM file of certificate authorities the updater's HTTPS client trusts
// besides the system's (a test feed served from this machine); none when
// unset. Test hook: ZELVO_UPDATE_CA_FILE.
std::optional<std::filesystem::path> update_ca_file();

// A file holding the two-line text of an update-signing key that replaces the
// compiled-in one, for tests that sign their own packages. Test hook:
// ZELVO_UPDATE_PUBLIC_KEY_FILE.
std::optional<std::filesystem::path> update_public_key_file();

// A file the opener appends each URL to instead of opening a browser. Test
// hook: ZELVO_OPENER_RECORD.
std::optional<std::filesystem::path> opener_record_file();

inline constexpr std::string_view kDefaultSignInOrigin = "https://auth.zelvo.example";

// Origin of the hosted sign-in service (scheme, host, optional port; no trailing
// slash). Setting: ZELVO_SIGN_IN_ORIGIN. The page reads it and the page's
// Content-Security-Policy lets it connect there, so a value that is not a plain
// origin is refused (logged) and the default taken; tokens travel there, so
// plain http only to a loopback host.
std::string sign_in_origin();

// `text` as a plain "http(s)://host[:port]" origin with trailing slashes
// removed; nothing when it is anything else (a path, a query, spaces, other schemes).
std::optional<std::string> plain_origin(std::string_view text);

// The Bluetooth central the device service talks to: "sim" selects the simulated
// radio; anything else (the default) the system's, BlueZ. Setting: ZELVO_BLE_BACKEND.
std::string ble_backend();

// The JSON description of the controllers the simulated radio starts with;
// absent when unset. Setting: ZELVO_SIM_DEVICES.
std::optional<std::filesystem::path> sim_devices_file();

// A file a test names to move simulated controllers' network sides to other
// addresses (see devsim::LanMoveFile); while it is set, the controllers that
// joined WiFi are also found by discovery, as announced. Setting: ZELVO_SIM_LAN_MOVES.
std::optional<std::filesystem::path> sim_lan_moves_file();

// A file of answers that the file dialogs take instead of being shown (one line
// per dialog: a path, or empty for a dismissed one); absent when unset, and then
// the desktop's dialogs are shown. Test hook: ZELVO_DIALOG_SCRIPT.
std::optional<std::filesystem::path> dialog_script_file();

}  // namespace zelvo::lib::settings
