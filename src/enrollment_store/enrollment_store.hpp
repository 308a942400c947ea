#pragma once

// Enrollment keys per device serial: written to and deleted from the credential
// store; read from there or, for keys saved by earlier versions, from the plain
// ble-enrollment-keys.json, whose keys move into the credential store as they are
// read. Keys handled during the run are cached. Nothing here logs, and no key
// appears in any message.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"
#include "platform/credentials/credential_store.hpp"

namespace zelvo::enrollment_store {

using EnrollmentKey = std::array<std::uint8_t, 32>;

// The credential-store service of enrollment keys; the account is the serial and
// the secret the key as 64 lowercase hex characters.
inline constexpr std::string_view kCredentialService = "com.zelvo.controlcenter.enrollment-keys";
inline constexpr std::string_view kFileName = "ble-enrollment-keys.json";

inline constexpr std::string_view kNoSerial =
    "cannot store an enrollment key without a device serial";
inline constexpr std::string_view kPathNotInitialised = "enrollment store path not initialised";

struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // One keyring operation of the asynchronous calls (async_store.hpp), its wait
  // behind the store's earlier operations included; also how long a call waits
  // for another one of the process to finish with the keyring and the file.
  Duration keyring = std::chrono::seconds(10);
};

// "The keyring did not answer within 10000 ms — try again."
std::string keyring_timed_out(Limits::Duration limit);

// A handle: copies share one store (cache, path, credential store, limits and
// the thread its asynchronous calls run on).
class EnrollmentStore {
 public:
  explicit EnrollmentStore(std::shared_ptr<platform::credentials::CredentialStore> credentials);

  // Replaces any path set before; neither reads nor creates the file.
  void init_path(std::filesystem::path path);
  std::optional<std::filesystem::path> configured_path() const;
  // Replaces the credential store; the cache is kept.
  void set_credential_store(std::shared_ptr<platform::credentials::CredentialStore> credentials);

  // Every operation below that goes past the cache first waits for the other
  // operations of the process on the keyring and the file, up to
  // Limits::keyring; past that it fails with keyring_timed_out(limit).
  //
  // Writes the key to the credential store ("write enrollment store: {e}" when it
  // refuses; the cache is then unchanged), caches it, and drops a superseded copy
  // of the serial from the older file.
  Status store_key(std::string_view serial, const EnrollmentKey& key);

  // Cache, then credential store, then the older file; std::nullopt when none
  // has it. An unreadable file counts as an empty one, but a credential store
  // that could not be read (locked, unreachable) is no answer: unless the file
  // has the key, its error is returned as it stands (kKeyringLocked for a
  // locked keyring), since "no key" would have the user pair a controller again
  // that still knows this machine. Other errors: an empty serial, a malformed
  // stored value ("stored enrollment key for {serial} is not valid hex",
  // "stored enrollment key for {serial} is {n} bytes, expected 32").
  Result<std::optional<EnrollmentKey>> get_key(std::string_view serial);

  // From the cache, the credential store ("write enrollment store: {e}" unless
  // the entry was simply missing) and the file (rewritten only when it held the
  // serial).
  Status delete_key(std::string_view serial);

  void set_limits(Limits limits);
  Limits limits() const;

  // Runs `job` on the store's own keyring thread, after the jobs posted before
  // it. A keyring that does not answer holds that thread only.
  void on_keyring_thread(std::move_only_function<void()> job) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The process-wide store the application uses, on the Secret Service unless
// use_credential_store replaced it (tests of other modules pass a
// MemoryCredentials there).
EnrollmentStore& process_store();
void use_credential_store(std::shared_ptr<platform::credentials::CredentialStore> credentials);

// The operations of process_store().
void init_path(std::filesystem::path path);
std::optional<std::filesystem::path> configured_path();
Status store_key(std::string_view serial, const EnrollmentKey& key);
Result<std::optional<EnrollmentKey>> get_key(std::string_view serial);
Status delete_key(std::string_view serial);

}  // namespace zelvo::enrollment_store
