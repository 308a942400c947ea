#pragma once

#include "platform/credentials/credential_store.hpp"

namespace zelvo::platform::credentials {

// The freedesktop Secret Service (GNOME Keyring, KWallet…) through libsecret, on
// the session bus. Entries carry the attributes "service" and "account" under
// one schema of this application, in the default collection. Nothing is ever
// unlocked: an entry in a locked collection, a lookup that finds nothing while
// the default collection is locked, and a write to a locked default collection
// all answer kKeyringLocked. Other error texts are libsecret's own ("Cannot
// autolaunch D-Bus…", "Object does not exist…").
class SecretServiceStore final : public CredentialStore {
 public:
  Status store(std::string_view service, std::string_view account,
               std::string_view secret) override;
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Status remove(std::string_view service, std::string_view account) override;
};

}  // namespace zelvo::platform::credentials
