// The coroutine calls of the enrollment store against a keyring that does not
// answer: the runtime's workers stay free and every wait ends at its limit.

#include "enrollment_store/async_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/credentials/memory_credentials.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"

namespace zelvo::enrollment_store {
namespace {

using namespace std::chrono_literals;
using platform::credentials::CredentialStore;
using platform::credentials::MemoryCredentials;

// Only reached when something hangs, so a broken test fails instead of blocking.
constexpr auto kHang = std::chrono::seconds(10);

template <class T>
T wait(std::future<T> future) {
  if (future.wait_for(kHang) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

// A keyring whose reads wait until released, the way the Secret Service waits
// on its unlock prompt; writes and removals go to memory.
class StuckKeyring final : public CredentialStore {
 public:
  Status store(std::string_view service, std::string_view account, std::string_view secret) override {
    return memory_.store(service, account, secret);
  }
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    lock.unlock();
    return memory_.read(service, account);
  }
  Status remove(std::string_view service, std::string_view account) override {
    return memory_.remove(service, account);
  }

  bool wait_inside(int reads) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] { return inside_ >= reads; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  MemoryCredentials memory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool released_ = false;
};

EnrollmentKey counting_key() {
  EnrollmentKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

class AsyncStoreTest : public ::testing::Test {
 protected:
  AsyncStoreTest() {
    store_.set_limits({.keyring = kLimit});
    rt_.start();
  }
  ~AsyncStoreTest() override {
    keyring_->release();
    rt_.stop();
  }

  static constexpr auto kLimit = std::chrono::milliseconds(100);
  std::shared_ptr<StuckKeyring> keyring_ = std::make_shared<StuckKeyring>();
  EnrollmentStore store_{keyring_};
  // Two workers, as on a two-core machine: two stuck reads on them would stop
  // every asynchronous command.
  platform::runtime::Runtime rt_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(AsyncStoreTest, AStuckKeyringHoldsNoWorkerAndEveryWaitEndsAtItsLimit) {
  auto first = rt_.spawn_future(get_key_async(store_, "SIM0001"));
  auto second = rt_.spawn_future(get_key_async(store_, "SIM0002"));
  ASSERT_TRUE(keyring_->wait_inside(1));

  // Both workers still run other tasks while the keyring is stuck.
  auto other = rt_.spawn_future([]() -> asio::awaitable<int> {
    co_await platform::runtime::sleep_for(1ms);
    co_return 42;
  }());
  EXPECT_EQ(wait(std::move(other)), 42);

  for (auto* outcome : {&first, &second}) {
    auto key = wait(std::move(*outcome));
    ASSERT_FALSE(key) << "a keyring that did not answer is not an empty one";
    EXPECT_EQ(key.error(), keyring_timed_out(kLimit));
  }
  EXPECT_EQ(keyring_timed_out(kLimit), "The keyring did not answer within 100 ms — try again.");

  // A call made without the keyring thread (another store of the process)
  // waits for the keyring's turn only up to the limit too.
  EnrollmentStore other_store(std::make_shared<MemoryCredentials>());
  other_store.set_limits({.keyring = kLimit});
  EXPECT_EQ(other_store.get_key("SIM0003").error(), keyring_timed_out(kLimit));

  // Once the keyring answers, so does the store; a key stored while it was stuck
  // was kept, late.
  auto stored = rt_.spawn_future(store_key_async(store_, "SIM0004", counting_key()));
  EXPECT_EQ(wait(std::move(stored)).error(), keyring_timed_out(kLimit));
  keyring_->release();
  auto later = rt_.spawn_future(get_key_async(store_, "SIM0001"));
  EXPECT_EQ(wait(std::move(later)).value(), std::nullopt);
  auto kept = rt_.spawn_future(get_key_async(store_, "SIM0004"));
  EXPECT_EQ(wait(std::move(kept)).value(), counting_key());
  auto dropped = rt_.spawn_future(delete_key_async(store_, "SIM0004"));
  EXPECT_TRUE(wait(std::move(dropped)));
}

}  // namespace
}  // namespace zelvo::enrollment_store
