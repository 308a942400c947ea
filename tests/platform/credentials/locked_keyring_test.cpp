// Runs only under with_keyring.sh, in a keyring of its own that it locks: with
// the collection locked nothing may read as "not stored", and no call may wait
// on an unlock prompt.

#include <gtest/gtest.h>

#include <string>

#include "platform/credentials/page_credentials.hpp"
#include "platform/credentials/secret_service.hpp"
#include "support/lock_keyring.hpp"

namespace zelvo::platform::credentials {
namespace {

constexpr const char* kService = "com.zelvo.controlcenter.test";

TEST(SecretServiceStoreLocked, AnswersLockedWhereverTheAnswerIsBehindTheLock) {
  SecretServiceStore store;
  ASSERT_TRUE(store.store(kService, "PRESENT", "kept"));
  ASSERT_TRUE(page_store(store, "lan-keys", R"({"SIM0001":"k"})"));
  ASSERT_TRUE(zelvo::testing::lock_default_collection());

  for (const char* account : {"PRESENT", "ABSENT"}) {
    auto read = store.read(kService, account);
    ASSERT_FALSE(read) << account << " read as " << (read->has_value() ? "a secret" : "not stored");
    EXPECT_EQ(read.error(), kKeyringLocked) << account;
  }
  // The page's LAN keys: null would have the page drop every device's key.
  auto page = page_read(store, "lan-keys");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "read credential lan-keys: " + std::string(kKeyringLocked));

  auto stored = store.store(kService, "NEW", "secret");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kKeyringLocked);
  auto removed = store.remove(kService, "PRESENT");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), kKeyringLocked);
  EXPECT_TRUE(store.remove(kService, "ABSENT")) << "nothing behind the lock to remove";
}

}  // namespace
}  // namespace zelvo::platform::credentials
