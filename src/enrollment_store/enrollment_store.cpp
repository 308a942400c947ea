#include "enrollment_store/enrollment_store.hpp"

#include <utility>

#include "enrollment_store/key_file.hpp"
#include "enrollment_store/key_text.hpp"
#include "platform/credentials/secret_service.hpp"

namespace zelvo::enrollment_store {
namespace {

using platform::credentials::CredentialStore;

// Serialises every operation that goes past the cache, in all stores of the
// process: the file's read-modify-write, and the moves between file, credential
// store and cache. Without it a key being moved out of the file could come back
// into the credential store just after a concurrent delete_key removed it, and
// two deletes rewriting the file could each put back what the other removed.
// The cache and path locks are still taken only for the lookup or change itself.
std::mutex& operation_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string write_error(std::string_view e) { return "write enrollment store: " + std::string(e); }

}  // namespace

EnrollmentStore::EnrollmentStore(std::shared_ptr<CredentialStore> credentials)
    : credentials_(std::move(credentials)) {}

void EnrollmentStore::init_path(std::filesystem::path path) {
  std::lock_guard lock(path_mutex_);
  path_ = std::move(path);
}

std::optional<std::filesystem::path> EnrollmentStore::configured_path() const {
  std::lock_guard lock(path_mutex_);
  return path_;
}

void EnrollmentStore::set_credential_store(std::shared_ptr<CredentialStore> credentials) {
  std::lock_guard lock(credentials_mutex_);
  credentials_ = std::move(credentials);
}

std::shared_ptr<CredentialStore> EnrollmentStore::credentials() const {
  std::lock_guard lock(credentials_mutex_);
  return credentials_;
}

std::optional<EnrollmentKey> EnrollmentStore::cached(std::string_view serial) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(serial);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void EnrollmentStore::cache(std::string_view serial, const EnrollmentKey& key) {
  std::lock_guard lock(cache_mutex_);
  cache_.insert_or_assign(std::string(serial), key);
}

void EnrollmentStore::uncache(std::string_view serial) {
  std::lock_guard lock(cache_mutex_);
  if (auto it = cache_.find(serial); it != cache_.end()) cache_.erase(it);
}

Status EnrollmentStore::store_key(std::string_view serial, const EnrollmentKey& key) {
  if (serial.empty()) return fail(std::string(kNoSerial));
  std::lock_guard op(operation_mutex());
  std::string text = detail::key_text(key);
  auto stored = credentials()->store(kCredentialService, serial, text);
  detail::wipe(text);
  if (!stored) return fail(write_error(stored.error()));
  cache(serial, key);
  // An older copy in the plain file is superseded now that the credential store
  // holds the key; if it cannot be removed the credential store still wins.
  (void)detail::remove_from_file(configured_path(), serial);
  return {};
}

Result<std::optional<EnrollmentKey>> EnrollmentStore::get_key(std::string_view serial) {
  if (serial.empty()) return fail(std::string(kNoSerial));
  if (auto key = cached(serial)) return key;
  std::lock_guard op(operation_mutex());
  // Another task may have filled the cache while this one waited.
  if (auto key = cached(serial)) return key;
  return load_uncached(serial);
}

Result<std::optional<EnrollmentKey>> EnrollmentStore::load_uncached(std::string_view serial) {
  const auto credentials = this->credentials();
  auto from_store = credentials->read(kCredentialService, serial);
  if (from_store && *from_store) {
    auto key = detail::parse_key_text(serial, **from_store);
    detail::wipe(**from_store);
    if (!key) return fail(key.error());
    // A move cut short between the credential store's write and the file's
    // rewrite left the plain copy behind; it is superseded, so finish the move.
    (void)detail::remove_from_file(configured_path(), serial);
    cache(serial, *key);
    return std::optional<EnrollmentKey>(*key);
  }

  const auto path = configured_path();
  detail::KeyMap map = detail::load_map(path);
  const auto member = map.find(serial);
  if (member == map.end()) return std::optional<EnrollmentKey>{};
  std::string text = member->get<std::string>();
  map = detail::KeyMap::object();

  auto key = detail::parse_key_text(serial, text);
  if (!key) {
    detail::wipe(text);
    return fail(key.error());
  }
  // Move the key out of the plain file, but only once the credential store has
  // accepted it: a refused write leaves the file as it was. When the credential
  // store could not even be read it may hold a newer key for this serial, which
  // the file's copy must not overwrite.
  if (from_store) {
    const std::string canonical = detail::key_text(*key);
    auto stored = credentials->store(kCredentialService, serial, canonical);
    if (stored) (void)detail::remove_from_file(path, serial, text);
  }
  detail::wipe(text);
  cache(serial, *key);
  return std::optional<EnrollmentKey>(*key);
}

Status EnrollmentStore::delete_key(std::string_view serial) {
  if (serial.empty()) return fail(std::string(kNoSerial));
  std::lock_guard op(operation_mutex());
  uncache(serial);
  if (auto removed = credentials()->remove(kCredentialService, serial); !removed) {
    return fail(write_error(removed.error()));
  }
  auto rewritten = detail::remove_from_file(configured_path(), serial);
  if (!rewritten) return fail(rewritten.error());
  return {};
}

EnrollmentStore& process_store() {
  static EnrollmentStore store(std::make_shared<platform::credentials::SecretServiceStore>());
  return store;
}

void use_credential_store(std::shared_ptr<CredentialStore> credentials) {
  process_store().set_credential_store(std::move(credentials));
}

void init_path(std::filesystem::path path) { process_store().init_path(std::move(path)); }

std::optional<std::filesystem::path> configured_path() { return process_store().configured_path(); }

Status store_key(std::string_view serial, const EnrollmentKey& key) {
  return process_store().store_key(serial, key);
}

Result<std::optional<EnrollmentKey>> get_key(std::string_view serial) {
  return process_store().get_key(serial);
}

Status delete_key(std::string_view serial) { return process_store().delete_key(serial); }

}  // namespace zelvo::enrollment_store
