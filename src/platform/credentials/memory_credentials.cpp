/*
 * Keeps secrets in a map keyed by the (service, account) pair, with one mutex guarding the map,
 * the injected errors and the call counter. Storing, reading and removing each count the call
 * first, then validate the arguments, then answer an injected error, and only then touch the map.
 * A name with a NUL therefore reports that error even while a failure is injected, and a failed
 * call leaves the entries as they were.
 */
#include "platform/credentials/memory_credentials.hpp"

namespace zelvo::platform::credentials {

Status MemoryCredentials::store(std::string_view service, std::string_view account,
                                std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (auto ok = check_entry(service, account); !ok) return ok;
  if (auto ok = check_secret(secret); !ok) return ok;
  if (store_error_) return fail(*store_error_);
  // Inserts or overwrites: storing "a" and then "b" for one pair leaves a single entry holding
  // "b".
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<std::optional<std::string>> MemoryCredentials::read(std::string_view service,
                                                           std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (auto ok = check_entry(service, account); !ok) return fail(ok.error());
  if (read_error_) return fail(*read_error_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status MemoryCredentials::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (auto ok = check_entry(service, account); !ok) return ok;
  if (remove_error_) return fail(*remove_error_);
  // Erasing by key does nothing when the pair is absent, so a second remove succeeds too.
  entries_.erase({std::string(service), std::string(account)});
  return {};
}

void MemoryCredentials::fail_store(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  store_error_ = std::move(error);
}

void MemoryCredentials::fail_read(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void MemoryCredentials::fail_remove(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}

// Leaves calls_ alone and skips the name check, so a test can look without disturbing the count.
std::optional<std::string> MemoryCredentials::peek(std::string_view service,
                                                   std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentials::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t MemoryCredentials::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace zelvo::platform::credentials
