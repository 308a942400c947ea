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

// libsecret keeps one connection to the service for the whole process, bound to
// the daemon that answered first: once that daemon has ended (restarted, or
// stopped and started again on demand), every call through it fails. Set by
// the last error taken on this thread.
thread_local bool service_went_away = false;

bool says_service_gone(const GError* error) {
  if (error == nullptr || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_DISCONNECTED:
      return true;
    default:
      return false;
  }
}

// Takes ownership of the error.
std::string take_message(GError* error) {
  service_went_away = says_service_gone(error);
  std::string text = error != nullptr && error->message != nullptr ? error->message
                                                                   : "unknown Secret Service error";
  g_clear_error(&error);
  return text;
}

// Runs `op` once more on a fresh connection when it failed because the daemon
// it went to has gone; any other failure is the answer. Storing again replaces
// what a lost reply may have stored, and removing or reading again is harmless.
template <class Op>
auto on_a_live_service(Op op) {
  service_went_away = false;
  auto result = op();
  if (!result && service_went_away) {
    secret_service_disconnect();
    service_went_away = false;
    result = op();
  }
  return result;
}

// The service connection libsecret shares in the process, with a session open
// so that secrets can be loaded; the caller drops its reference.
Result<SecretService*> service() {
  GError* error = nullptr;
  SecretService* found = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (found == nullptr || error != nullptr) {
    if (found != nullptr) g_object_unref(found);
    return fail(take_message(error));
  }
  return found;
}

// Whether the collection new entries go to is locked. A missing default
// collection is not locked: libsecret reports that when storing.
Result<bool> default_collection_locked(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error != nullptr) {
    if (collection != nullptr) g_object_unref(collection);
    return fail(take_message(error));
  }
  if (collection == nullptr) return false;
  const bool locked = secret_collection_get_locked(collection) != FALSE;
  g_object_unref(collection);
  return locked;
}

struct Items {
  GList* list = nullptr;
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }
  bool any_locked() const {
    for (GList* at = list; at != nullptr; at = at->next) {
      if (secret_item_get_locked(SECRET_ITEM(at->data))) return true;
    }
    return false;
  }
};

// Every entry of the pair, locked ones included, found without unlocking
// anything: an unlock would raise the keyring's prompt, which without a display
// answers "nothing" and with one waits for the user for as long as it takes.
Status search(SecretService* service, const std::string& s, const std::string& a, bool load_secrets,
              Items& items) {
  GHashTable* attributes = secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
  const int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GError* error = nullptr;
  items.list = secret_service_search_sync(service, schema(), attributes, static_cast<SecretSearchFlags>(flags),
                                          nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) return fail(take_message(error));
  return {};
}

}  // namespace

// One attempt each; the members below retry them once on a fresh connection.
static Status store_once(std::string_view service, std::string_view account, std::string_view secret);
static Result<std::optional<std::string>> read_once(std::string_view service, std::string_view account);
static Status remove_once(std::string_view service, std::string_view account);

Status SecretServiceStore::store(std::string_view service, std::string_view account,
                                 std::string_view secret) {
  if (auto ok = check_entry(service, account); !ok) return ok;
  if (auto ok = check_secret(secret); !ok) return ok;
  return on_a_live_service([&] { return store_once(service, account, secret); });
}

static Status store_once(std::string_view service, std::string_view account, std::string_view secret) {
  auto connection = credentials::service();
  if (!connection) return fail(connection.error());
  auto locked = default_collection_locked(*connection);
  g_object_unref(*connection);
  if (!locked) return fail(locked.error());
  if (*locked) return fail(std::string(kKeyringLocked));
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
  return on_a_live_service([&] { return read_once(service, account); });
}

static Result<std::optional<std::string>> read_once(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  auto connection = credentials::service();
  if (!connection) return fail(connection.error());
  Items items;
  auto searched = search(*connection, s, a, true, items);
  // An entry behind a lock, or none where the collection it would be in is
  // locked, is not an answer: "nothing stored" would have callers start over
  // (pair a controller again, forget a LAN key) when unlocking would do.
  Result<bool> locked = false;
  if (!searched) {
    locked = fail(searched.error());
  } else {
    locked = items.any_locked();
  }
  if (locked && !*locked && items.list == nullptr) locked = default_collection_locked(*connection);
  g_object_unref(*connection);
  if (!locked) return fail(locked.error());
  for (GList* at = items.list; at != nullptr; at = at->next) {
    SecretItem* item = SECRET_ITEM(at->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    const gchar* text = secret_value_get_text(value);
    std::optional<std::string> secret;
    if (text != nullptr) secret.emplace(text);
    secret_value_unref(value);  // libsecret wipes its copy
    if (secret) return secret;
  }
  if (*locked) return fail(std::string(kKeyringLocked));
  return std::optional<std::string>{};
}

Status SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (auto ok = check_entry(service, account); !ok) return ok;
  return on_a_live_service([&] { return remove_once(service, account); });
}

static Status remove_once(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  auto connection = credentials::service();
  if (!connection) return fail(connection.error());
  Items items;
  auto searched = search(*connection, s, a, false, items);
  g_object_unref(*connection);
  if (!searched) return searched;
  // Deleting a locked entry would raise the unlock prompt too.
  if (items.any_locked()) return fail(std::string(kKeyringLocked));
  for (GList* at = items.list; at != nullptr; at = at->next) {
    GError* error = nullptr;
    secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error);
    if (error != nullptr) return fail(take_message(error));
  }
  return {};
}

}  // namespace zelvo::platform::credentials
