#include "platform/credentials/secret_service.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <string>

namespace zelvo::platform::credentials {
namespace {

// Lookups match the schema name too, so entries of other programs that happen
// to use the same attribute names are never read or removed.
const SecretSchema* schema() {
  static const SecretSchema* const s = secret_schema_new(
      "com.zelvo.controlcenter.Credential", SECRET_SCHEMA_NONE, "service",
      SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return s;
}

// Takes ownership of the error.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message
                                                                   : "unknown Secret Service error";
  g_clear_error(&error);
  return text;
}

}  // namespace

Status SecretServiceStore::store(std::string_view service, std::string_view account,
                                 std::string_view secret) {
  if (auto ok = check_entry(service, account); !ok) return ok;
  if (auto ok = check_secret(secret); !ok) return ok;
  const std::string s(service), a(account),
      label = std::string(service) + " " + std::string(account);
  std::string value(secret);
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service",
                                                 s.c_str(), "account", a.c_str(), nullptr);
  // libsecret keeps its own copy in non-pageable memory; ours goes now.
  std::fill(value.begin(), value.end(), '\0');
  if (!ok || error != nullptr) return fail(take_message(error));
  return {};
}

Result<std::optional<std::string>> SecretServiceStore::read(std::string_view service,
                                                            std::string_view account) {
  if (auto ok = check_entry(service, account); !ok) return fail(ok.error());
  const std::string s(service), a(account);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                             "account", a.c_str(), nullptr);
  if (error != nullptr) {
    secret_password_free(found);
    return fail(take_message(error));
  }
  if (found == nullptr) return std::optional<std::string>{};
  std::string secret(found);
  secret_password_free(found);  // wipes before freeing
  return std::optional<std::string>(std::move(secret));
}

Status SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (auto ok = check_entry(service, account); !ok) return ok;
  const std::string s(service), a(account);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                             nullptr);
  if (error != nullptr) return fail(take_message(error));
  return {};
}

}  // namespace zelvo::platform::credentials
