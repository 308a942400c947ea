// Runs only under with_keyring.sh: a private session bus with an unlocked
// gnome-keyring-daemon of its own.

#include "platform/credentials/secret_service.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/credentials/page_credentials.hpp"

namespace zelvo::platform::credentials {
namespace {

using namespace std::string_literals;

constexpr const char* kService = "com.zelvo.controlcenter.test";

TEST(SecretServiceStore, StoresReplacesReadsAndRemoves) {
  SecretServiceStore store;
  EXPECT_EQ(store.read(kService, "SIM0001").value(), std::nullopt);

  ASSERT_TRUE(store.store(kService, "SIM0001", "first"));
  EXPECT_EQ(store.read(kService, "SIM0001").value(), "first");
  ASSERT_TRUE(store.store(kService, "SIM0001", "second"));
  EXPECT_EQ(SecretServiceStore().read(kService, "SIM0001").value(), "second")
      << "replaced, seen by any instance";

  ASSERT_TRUE(store.remove(kService, "SIM0001"));
  EXPECT_EQ(store.read(kService, "SIM0001").value(), std::nullopt);
  EXPECT_TRUE(store.remove(kService, "SIM0001")) << "removing what is not there";
}

TEST(SecretServiceStore, KeepsServicesAndAccountsApart) {
  SecretServiceStore store;
  ASSERT_TRUE(store.store(kService, "A", "service one, A"));
  ASSERT_TRUE(store.store(kService, "B", "service one, B"));
  ASSERT_TRUE(store.store("com.zelvo.controlcenter.other", "A", "service two, A"));

  EXPECT_EQ(store.read(kService, "A").value(), "service one, A");
  EXPECT_EQ(store.read(kService, "B").value(), "service one, B");
  EXPECT_EQ(store.read("com.zelvo.controlcenter.other", "A").value(), "service two, A");
  EXPECT_EQ(store.read(kService, "a").value(), std::nullopt) << "accounts compare exactly";

  ASSERT_TRUE(store.remove(kService, "A"));
  EXPECT_EQ(store.read("com.zelvo.controlcenter.other", "A").value(), "service two, A");
  EXPECT_EQ(store.read(kService, "B").value(), "service one, B");
}

TEST(SecretServiceStore, RefusesNamesThatWouldBeCutShort) {
  SecretServiceStore store;
  ASSERT_TRUE(store.store(kService, "SER", "short"));
  EXPECT_FALSE(store.store(kService, "SER\0IAL"s, "long"));
  EXPECT_FALSE(store.remove(kService, "SER\0IAL"s));
  EXPECT_EQ(store.read(kService, "SER").value(), "short");
}

TEST(SecretServiceStore, CarriesLongTextSecretsUnchanged) {
  SecretServiceStore store;
  std::string session =
      R"({"accessToken":")" + std::string(6000, 'a') + R"(","note":"caf\u00e9 ✓"})";
  ASSERT_TRUE(page_store(store, "cloud-session", session));
  EXPECT_EQ(page_read(store, "cloud-session").value(), session);
  EXPECT_EQ(store.read(kPageService, "cloud-session").value(), session);
  ASSERT_TRUE(page_delete(store, "cloud-session"));
}

}  // namespace
}  // namespace zelvo::platform::credentials
