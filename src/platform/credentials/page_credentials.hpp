#pragma once

// The credential operations the page reaches through the shell's bridge
// (credentials.store / read / delete). The page keeps only its own secrets
// here: the cloud session and the LAN keys. Its entries live under a service of
// their own, so no name the page can pass reaches the enrollment keys or any
// other entry of the application.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"
#include "platform/credentials/credential_store.hpp"

namespace zelvo::platform::credentials {

inline constexpr std::string_view kPageService = "com.zelvo.controlcenter.front-end";

// The names the page may use (the account of the entry):
//   "cloud-session"        the signed-in session, a JSON object
//   "lan-keys"             every device's LAN key at once, a JSON object
//   "lan-key:<deviceId>"   one device's LAN key; the id is 1 to 128 printable
//                          ASCII characters without spaces
inline constexpr std::string_view kCloudSessionName = "cloud-session";
inline constexpr std::string_view kLanKeysName = "lan-keys";
inline constexpr std::string_view kLanKeyPrefix = "lan-key:";
inline constexpr std::size_t kMaxDeviceIdLength = 128;

// A session with its tokens fits many times over; the bound keeps the page from
// filling the keyring.
inline constexpr std::size_t kMaxPageSecret = 64 * 1024;

inline constexpr std::string_view kPageNameRefused = "the page may not use this credential name";

bool is_page_credential_name(std::string_view name);

// Errors: kPageNameRefused; "credential {name} is {n} B, over the 65536 B limit";
// "store credential {name}: {e}", "read credential {name}: {e}" and
// "delete credential {name}: {e}" with the store's text. Secrets appear in none.
Status page_store(CredentialStore& store, std::string_view name, std::string_view secret);
// std::nullopt when nothing is stored under the name (the page gets null).
Result<std::optional<std::string>> page_read(CredentialStore& store, std::string_view name);
// Nothing stored under the name is success.
Status page_delete(CredentialStore& store, std::string_view name);

}  // namespace zelvo::platform::credentials
