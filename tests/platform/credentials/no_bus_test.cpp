// The Secret Service with no session bus to reach: every operation must fail as
// a value, and a read must say "failed", not "nothing stored".

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/credentials/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::platform::credentials {
namespace {

TEST(SecretServiceWithoutBus, ReportsFailuresRatherThanMissingEntries) {
  testing::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  // Set before the process first asks for the session bus (GLib keeps it once found).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  SecretServiceStore store;
  auto read = store.read("com.zelvo.test", "acct");
  ASSERT_FALSE(read) << "a store that cannot be reached is not an empty one";
  EXPECT_FALSE(read.error().empty());
  EXPECT_FALSE(store.store("com.zelvo.test", "acct", "secret"));
  EXPECT_FALSE(store.remove("com.zelvo.test", "acct"));
}

}  // namespace
}  // namespace zelvo::platform::credentials
