#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::lib::settings {

// Origin of the signed update feed (HTTPS). Setting: ZELVO_UPDATE_ORIGIN.
std::string update_origin();

// A PEM file of certificate authorities the updater's HTTPS client trusts
// besides the system's (a test feed served from this machine); none when
// unset. Setting: ZELVO_UPDATE_CA_FILE.
std::optional<std::filesystem::path> update_ca_file();

// A file holding the two-line text of an update-signing key that replaces the
// compiled-in one, for tests that sign their own packages; honoured only in
// builds configured with ZELVO_UPDATE_KEY_SETTING (release builds are not).
// Setting: ZELVO_UPDATE_PUBLIC_KEY_FILE.
std::optional<std::filesystem::path> update_public_key_file();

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

// A file of answers that the file dialogs take instead of being shown (one line
// per dialog: a path, or empty for a dismissed one); absent when unset, and then
// the desktop's dialogs are shown. Setting: ZELVO_DIALOG_SCRIPT.
std::optional<std::filesystem::path> dialog_script_file();

}  // namespace zelvo::lib::settings
