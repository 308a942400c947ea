/*
 * Checks which credential names the page may use and how page_store, page_read and page_delete
 * treat the store beneath them. An in-memory store stands in for the keyring, so the tests can
 * look at entries directly, count calls and inject failures. Each test builds its own store, so no
 * state passes between them, but the steps within a test build on each other. The last test drives
 * the in-memory store itself, to hold it to the Secret Service's rule on NUL bytes.
 */
#include "platform/credentials/page_credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credentials/memory_credentials.hpp"

namespace zelvo::platform::credentials {
namespace {

using namespace std::string_literals;

TEST(PageCredentialNames, AllowOnlyTheFrontEndsEntries) {
  const std::vector<std::string> allowed = {
      "cloud-session",
      "lan-keys",
      "lan-key:demo-zelvo-brava",
      "lan-key:6E4F1A2C-9B3D-4E8A-B7C1-2F5D8E9A0B00",
      "lan-key:" + std::string(128, 'x'),
  };
  for (const auto& name : allowed) EXPECT_TRUE(is_page_credential_name(name)) << name;

  // The s suffix on the NUL case matters: a plain literal would stop at the NUL and become
  // "cloud-session", which is allowed. The 129-character suffix pairs with the 128-character one
  // above to pin the length limit from both sides.
  const std::vector<std::string> refused = {
      "",
      "SIM0001",  // an enrollment key's account
      "Cloud-Session",
      "cloud-session ",
      "cloud-session\0x"s,
      "lan-key",
      "lan-key:",
      "lan-key:a b",
      "lan-key:a\nb",
      "lan-key:caf\xc3\xa9",
      "lan-key:" + std::string(129, 'x'),
      "lan-keys:x",
  };
  for (const auto& name : refused) EXPECT_FALSE(is_page_credential_name(name)) << name;
}

TEST(PageCredentials, KeepTheirEntriesUnderTheirOwnService) {
  MemoryCredentials store;
  // An enrollment key under the same account name must stay out of the page's reach.
  ASSERT_TRUE(
      store.store("com.zelvo.controlcenter.enrollment-keys", "cloud-session", "not-for-the-page"));

  EXPECT_EQ(page_read(store, "cloud-session").value(), std::nullopt);
  ASSERT_TRUE(page_store(store, "cloud-session", R"({"accessToken":"a"})"));
  // Peeking under kPageService shows where the entry landed, which a page_read round trip alone
  // could not.
  EXPECT_EQ(store.peek(kPageService, "cloud-session"), R"({"accessToken":"a"})");
  ASSERT_TRUE(page_store(store, "cloud-session", R"({"accessToken":"b"})"));
  EXPECT_EQ(page_read(store, "cloud-session").value(), R"({"accessToken":"b"})");

  ASSERT_TRUE(page_delete(store, "cloud-session"));
  EXPECT_EQ(page_read(store, "cloud-session").value(), std::nullopt);
  EXPECT_TRUE(page_delete(store, "cloud-session")) << "deleting what is not there";
  EXPECT_EQ(store.peek("com.zelvo.controlcenter.enrollment-keys", "cloud-session"),
            "not-for-the-page");
}

TEST(PageCredentials, RefuseOtherNamesWithoutTouchingTheStore) {
  MemoryCredentials store;
  EXPECT_EQ(page_store(store, "SIM0001", "x").error(), kPageNameRefused);
  EXPECT_EQ(page_read(store, "SIM0001").error(), kPageNameRefused);
  EXPECT_EQ(page_delete(store, "SIM0001").error(), kPageNameRefused);
  // This count has to come before the store at the size limit below, which is accepted.
  EXPECT_EQ(store.calls(), 0u);

  // The limit is inclusive: 65536 + 1 bytes is refused with both sizes in the message, while
  // exactly 65536 is stored.
  EXPECT_EQ(page_store(store, "lan-keys", std::string(kMaxPageSecret + 1, 'k')).error(),
            "credential lan-keys is 65537 B, over the 65536 B limit");
  EXPECT_TRUE(page_store(store, "lan-keys", std::string(kMaxPageSecret, 'k')));
}

TEST(PageCredentials, PrefixTheStoresErrorsWithTheOperationAndName) {
  MemoryCredentials store;
  store.fail_store("the keyring is locked");
  store.fail_read("the keyring is locked");
  store.fail_remove("the keyring is locked");
  EXPECT_EQ(page_store(store, "lan-key:A1", "k").error(),
            "store credential lan-key:A1: the keyring is locked");
  EXPECT_EQ(page_read(store, "lan-key:A1").error(),
            "read credential lan-key:A1: the keyring is locked");
  EXPECT_EQ(page_delete(store, "lan-key:A1").error(),
            "delete credential lan-key:A1: the keyring is locked");
  EXPECT_EQ(page_store(store, "lan-key:A1", "a\0b"s).error(),
            "store credential lan-key:A1: credential secret contains a NUL byte");
}

TEST(MemoryCredentials, RefusesNulInNamesAsTheSecretServiceDoes) {
  MemoryCredentials store;
  EXPECT_EQ(store.store("svc", "A\0B"s, "k").error(),
            "credential service or account contains a NUL byte");
  EXPECT_EQ(store.read("svc\0x"s, "A").error(),
            "credential service or account contains a NUL byte");
  // A refused store must leave nothing behind, not even an entry under the cut name "A".
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace zelvo::platform::credentials
