/*
 * Refuses a NUL byte anywhere in a service, account or secret, so that a store can run both checks
 * before touching an entry; empty strings pass.
 */
#include "platform/credentials/credential_store.hpp"

namespace zelvo::platform::credentials {

Status check_entry(std::string_view service, std::string_view account) {
  if (service.find('\0') != std::string_view::npos ||
      account.find('\0') != std::string_view::npos) {
    return fail("credential service or account contains a NUL byte");
  }
  return {};
}

Status check_secret(std::string_view secret) {
  if (secret.find('\0') != std::string_view::npos)
    return fail("credential secret contains a NUL byte");
  return {};
}

}  // namespace zelvo::platform::credentials
