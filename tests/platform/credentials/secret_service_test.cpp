// Runs only under with_keyring.sh: a private session bus with an unlocked
// gnome-keyring-daemon of its own.

#include "platform/credentials/secret_service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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

// The keyring daemon ended and came back (with_keyring.sh starts it again, as
// a desktop starts it on demand): the process still reaches what it stored,
// on the new daemon, instead of failing every call through the connection it
// held to the old one.
TEST(SecretServiceStore, ReachesAKeyringDaemonThatWasStartedAgain) {
  SecretServiceStore store;
  ASSERT_TRUE(store.store(kService, "RESTART", "kept"));
  ASSERT_EQ(store.read(kService, "RESTART").value(), "kept");

  const char* dir = std::getenv("ZELVO_KEYRING_DIR");
  ASSERT_NE(dir, nullptr);
  const auto pid_of_daemon = [&] {
    std::ifstream in(std::string(dir) + "/keyring.pid");
    long pid = 0;
    in >> pid;
    return pid;
  };
  const long before = pid_of_daemon();
  ASSERT_GT(before, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(before), SIGTERM), 0);

  // The new daemon has the name once a call through a fresh connection finds it.
  Result<std::optional<std::string>> read = fail("not read");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (pid_of_daemon() != before) {
      read = store.read(kService, "RESTART");
      if (read) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "kept");
  EXPECT_TRUE(store.remove(kService, "RESTART"));
}

}  // namespace
}  // namespace zelvo::platform::credentials
