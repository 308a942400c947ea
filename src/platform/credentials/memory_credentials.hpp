#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credentials/credential_store.hpp"

namespace zelvo::platform::credentials {

// An in-memory credential store for tests of the modules that keep secrets. Same
// contract as the real store; each operation can be made to fail with a given
// text until cleared, to show what callers do when the store refuses.
class MemoryCredentials final : public CredentialStore {
 public:
  Status store(std::string_view service, std::string_view account,
               std::string_view secret) override;
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Status remove(std::string_view service, std::string_view account) override;

  // std::nullopt lets the operation work again.
  void fail_store(std::optional<std::string> error);
  void fail_read(std::optional<std::string> error);
  void fail_remove(std::optional<std::string> error);

  // What is stored, without going through read (and its injected failure).
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;
  // Calls of store, read and remove so far, failed ones included.
  std::size_t calls() const;

 private:
  using Entry = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Entry, std::string> entries_;
  std::optional<std::string> store_error_, read_error_, remove_error_;
  std::size_t calls_ = 0;
};

}  // namespace zelvo::platform::credentials
