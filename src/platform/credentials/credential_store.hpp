#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::platform::credentials {

// What a store whose entries are behind a lock answers, instead of "nothing
// stored" or an unlock prompt of its own: the user unlocks it where the desktop
// offers that and tries again.
inline constexpr std::string_view kKeyringLocked = "The keyring is locked — unlock it and try again.";

// The Secret Service takes C strings: a NUL inside a name would cut it short and
// make two names one entry, so every implementation refuses it up front.
Status check_entry(std::string_view service, std::string_view account);
Status check_secret(std::string_view secret);

// One secret per (service, account) in the operating system's credential store.
// Implementations are safe to call from any thread; every call may block on the
// store (a D-Bus round trip for the Secret Service).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Adds the secret, or replaces the one already stored for the pair.
  virtual Status store(std::string_view service, std::string_view account,
                       std::string_view secret) = 0;

  // The secret, std::nullopt when the pair has none, or an error when the store
  // could not be asked or keeps the entry locked (kKeyringLocked): a missing
  // entry and a failure stay distinguishable. No operation raises an unlock
  // prompt; each answers kKeyringLocked instead.
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;

  // Removes the pair's entry; an entry that is not there is success.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace zelvo::platform::credentials
