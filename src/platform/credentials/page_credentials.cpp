/*
 * Gives the page access to a CredentialStore under kPageService alone, with a restricted set of
 * names. Each operation checks the name before calling the store, so a refused name never reaches
 * it, and the store's errors come back prefixed with the operation and the name.
 */
#include "platform/credentials/page_credentials.hpp"

#include <algorithm>

namespace zelvo::platform::credentials {
namespace {

bool valid_device_id(std::string_view id) {
  // Bytes 0x21 to 0x7E pass. A byte of 0x80 or more fails either way: it is negative where char is
  // signed and above the upper bound where it is not.
  return !id.empty() && id.size() <= kMaxDeviceIdLength &&
         std::ranges::all_of(id, [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string named(std::string_view what, std::string_view name, std::string_view error) {
  return std::string(what) + " credential " + std::string(name) + ": " + std::string(error);
}

}  // namespace

bool is_page_credential_name(std::string_view name) {
  if (name == kCloudSessionName || name == kLanKeysName) return true;
  // A bare "lan-key:" is refused, as the id left after the prefix is empty.
  return name.starts_with(kLanKeyPrefix) && valid_device_id(name.substr(kLanKeyPrefix.size()));
}

Status page_store(CredentialStore& store, std::string_view name, std::string_view secret) {
  if (!is_page_credential_name(name)) return fail(std::string(kPageNameRefused));
  // Exactly 65536 bytes pass; 65537 are refused without calling the store.
  if (secret.size() > kMaxPageSecret) {
    return fail("credential " + std::string(name) + " is " + std::to_string(secret.size()) +
                " B, over the " + std::to_string(kMaxPageSecret) + " B limit");
  }
  if (auto ok = store.store(kPageService, name, secret); !ok) {
    return fail(named("store", name, ok.error()));
  }
  return {};
}

Result<std::optional<std::string>> page_read(CredentialStore& store, std::string_view name) {
  if (!is_page_credential_name(name)) return fail(std::string(kPageNameRefused));
  auto secret = store.read(kPageService, name);
  if (!secret) return fail(named("read", name, secret.error()));
  return secret;
}

Status page_delete(CredentialStore& store, std::string_view name) {
  if (!is_page_credential_name(name)) return fail(std::string(kPageNameRefused));
  if (auto ok = store.remove(kPageService, name); !ok)
    return fail(named("delete", name, ok.error()));
  return {};
}

}  // namespace zelvo::platform::credentials
