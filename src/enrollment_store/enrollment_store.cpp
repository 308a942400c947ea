#include "enrollment_store/enrollment_store.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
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
// Waited for only up to the keyring limit: a keyring that hangs one operation
// must not hang every later caller too. Never destroyed: a keyring thread
// still stuck at exit may let go of it after static destruction.
//
// Not a std::timed_mutex: libstdc++ waits for one on a steady clock through
// pthread_mutex_clocklock, which ThreadSanitizer does not intercept, so it sees
// every unlock as one of a mutex never locked and none of the ordering the lock
// gives. A flag under a plain mutex, waited for on a condition variable, orders
// the same and is seen whole.
class OperationLock {
 public:
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_for(lock, limit, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

OperationLock& operation_mutex() {
  static auto* const mutex = new OperationLock;
  return *mutex;
}

std::string write_error(std::string_view e) { return "write enrollment store: " + std::string(e); }

// One thread per store, started with its first job, that runs the store's jobs
// in order. It is detached: a job stuck in the keyring must not hold up the
// process's exit, and everything the thread touches it owns (the queue, and
// through each job the store's core).
class KeyringThread {
 public:
  KeyringThread() = default;
  KeyringThread(const KeyringThread&) = delete;
  KeyringThread& operator=(const KeyringThread&) = delete;
  ~KeyringThread() {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->ready.notify_all();
  }

  void post(std::move_only_function<void()> job) {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
    if (!queue_->started) {
      queue_->started = true;
      std::thread([queue = queue_] { run(*queue); }).detach();
    }
    queue_->ready.notify_one();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::move_only_function<void()>> jobs;
    bool started = false;
    bool closed = false;
  };

  static void run(Queue& queue) {
    std::unique_lock lock(queue.mutex);
    for (;;) {
      queue.ready.wait(lock, [&] { return queue.closed || !queue.jobs.empty(); });
      if (queue.jobs.empty()) return;
      auto job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
      lock.unlock();
      job();
      // The job may hold the last handle on the store, whose end closes this
      // queue: it goes before the lock is taken again.
      job = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace

std::string keyring_timed_out(Limits::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return "The keyring did not answer within " + std::to_string(ms) + " ms — try again.";
}

struct EnrollmentStore::Core {
  explicit Core(std::shared_ptr<CredentialStore> store) : credentials_(std::move(store)) {}

  std::shared_ptr<CredentialStore> credentials() const {
    std::lock_guard lock(credentials_mutex_);
    return credentials_;
  }
  void set_credentials(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(credentials_mutex_);
    credentials_ = std::move(store);
  }

  std::optional<std::filesystem::path> path() const {
    std::lock_guard lock(path_mutex_);
    return path_;
  }
  void set_path(std::filesystem::path path) {
    std::lock_guard lock(path_mutex_);
    path_ = std::move(path);
  }

  Limits limits() const {
    std::lock_guard lock(limits_mutex_);
    return limits_;
  }
  void set_limits(Limits limits) {
    std::lock_guard lock(limits_mutex_);
    limits_ = limits;
  }

  std::optional<EnrollmentKey> cached(std::string_view serial) const {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(serial);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
  }
  void cache(std::string_view serial, const EnrollmentKey& key) {
    std::lock_guard lock(cache_mutex_);
    cache_.insert_or_assign(std::string(serial), key);
  }
  void uncache(std::string_view serial) {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(serial); it != cache_.end()) cache_.erase(it);
  }

  Result<std::unique_lock<OperationLock>> operation() const {
    const auto limit = limits().keyring;
    std::unique_lock lock(operation_mutex(), std::defer_lock);
    if (!lock.try_lock_for(limit)) return fail(keyring_timed_out(limit));
    return lock;
  }

  Status store_key(std::string_view serial, const EnrollmentKey& key);
  Result<std::optional<EnrollmentKey>> get_key(std::string_view serial);
  Result<std::optional<EnrollmentKey>> load_uncached(std::string_view serial);
  Status delete_key(std::string_view serial);

  mutable std::mutex path_mutex_;
  std::optional<std::filesystem::path> path_;

  mutable std::mutex credentials_mutex_;
  std::shared_ptr<CredentialStore> credentials_;

  mutable std::mutex limits_mutex_;
  Limits limits_;

  mutable std::mutex cache_mutex_;
  std::map<std::string, EnrollmentKey, std::less<>> cache_;

  KeyringThread keyring_thread_;
};

EnrollmentStore::EnrollmentStore(std::shared_ptr<CredentialStore> credentials)
    : core_(std::make_shared<Core>(std::move(credentials))) {}

void EnrollmentStore::init_path(std::filesystem::path path) { core_->set_path(std::move(path)); }

std::optional<std::filesystem::path> EnrollmentStore::configured_path() const { return core_->path(); }

void EnrollmentStore::set_credential_store(std::shared_ptr<CredentialStore> credentials) {
  core_->set_credentials(std::move(credentials));
}

void EnrollmentStore::set_limits(Limits limits) { core_->set_limits(limits); }

Limits EnrollmentStore::limits() const { return core_->limits(); }

void EnrollmentStore::on_keyring_thread(std::move_only_function<void()> job) const {
  // The job keeps the core, and with it this thread, alive until it has run.
  core_->keyring_thread_.post([core = core_, job = std::move(job)]() mutable { job(); });
}

Status EnrollmentStore::store_key(std::string_view serial, const EnrollmentKey& key) {
  return core_->store_key(serial, key);
}

Result<std::optional<EnrollmentKey>> EnrollmentStore::get_key(std::string_view serial) {
  return core_->get_key(serial);
}

Status EnrollmentStore::delete_key(std::string_view serial) { return core_->delete_key(serial); }

Status EnrollmentStore::Core::store_key(std::string_view serial, const EnrollmentKey& key) {
  if (serial.empty()) return fail(std::string(kNoSerial));
  auto op = operation();
  if (!op) return fail(op.error());
  std::string text = detail::key_text(key);
  auto stored = credentials()->store(kCredentialService, serial, text);
  detail::wipe(text);
  if (!stored) return fail(write_error(stored.error()));
  cache(serial, key);
  // An older copy in the plain file is superseded now that the credential store
  // holds the key; if it cannot be removed the credential store still wins.
  (void)detail::remove_from_file(path(), serial);
  return {};
}

Result<std::optional<EnrollmentKey>> EnrollmentStore::Core::get_key(std::string_view serial) {
  if (serial.empty()) return fail(std::string(kNoSerial));
  if (auto key = cached(serial)) return key;
  auto op = operation();
  if (!op) return fail(op.error());
  // Another task may have filled the cache while this one waited.
  if (auto key = cached(serial)) return key;
  return load_uncached(serial);
}

Result<std::optional<EnrollmentKey>> EnrollmentStore::Core::load_uncached(std::string_view serial) {
  const auto credentials = this->credentials();
  auto from_store = credentials->read(kCredentialService, serial);
  if (from_store && *from_store) {
    auto key = detail::parse_key_text(serial, **from_store);
    detail::wipe(**from_store);
    if (!key) return fail(key.error());
    // A move cut short between the credential store's write and the file's
    // rewrite left the plain copy behind; it is superseded, so finish the move.
    (void)detail::remove_from_file(path(), serial);
    cache(serial, *key);
    return std::optional<EnrollmentKey>(*key);
  }

  const auto path = this->path();
  detail::KeyMap map = detail::load_map(path);
  const auto member = map.find(serial);
  if (member == map.end()) {
    if (!from_store) return fail(from_store.error());
    return std::optional<EnrollmentKey>{};
  }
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

Status EnrollmentStore::Core::delete_key(std::string_view serial) {
  if (serial.empty()) return fail(std::string(kNoSerial));
  auto op = operation();
  if (!op) return fail(op.error());
  uncache(serial);
  if (auto removed = credentials()->remove(kCredentialService, serial); !removed) {
    return fail(write_error(removed.error()));
  }
  auto rewritten = detail::remove_from_file(path(), serial);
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
