#pragma once

// The enrollment store's operations for coroutines. Each runs on the store's
// keyring thread, never on the caller's worker: the Secret Service answers over
// D-Bus, and a keyring that hangs must not stop the runtime. The caller's wait
// ends after the store's Limits::keyring with keyring_timed_out(limit); the
// operation itself then still runs to its end on that thread (a key being
// stored is better kept late than lost).

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "enrollment_store/enrollment_store.hpp"

namespace zelvo::enrollment_store {

asio::awaitable<Result<std::optional<EnrollmentKey>>> get_key_async(EnrollmentStore store, std::string serial);
asio::awaitable<Status> store_key_async(EnrollmentStore store, std::string serial, EnrollmentKey key);
asio::awaitable<Status> delete_key_async(EnrollmentStore store, std::string serial);

// The same on process_store().
asio::awaitable<Result<std::optional<EnrollmentKey>>> get_key_async(std::string serial);
asio::awaitable<Status> store_key_async(std::string serial, EnrollmentKey key);
asio::awaitable<Status> delete_key_async(std::string serial);

}  // namespace zelvo::enrollment_store
