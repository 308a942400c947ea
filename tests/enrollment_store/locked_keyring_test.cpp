// Runs only under tests/platform/credentials/with_keyring.sh, in a keyring of
// its own that it locks: a locked keyring is never taken for one without the
// key (the user would be told to pair the controller again).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "enrollment_store/enrollment_store.hpp"
#include "platform/credentials/secret_service.hpp"
#include "support/lock_keyring.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::enrollment_store {
namespace {

using platform::credentials::kKeyringLocked;
using platform::credentials::SecretServiceStore;

constexpr std::string_view kLower =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

EnrollmentKey counting_key() {
  EnrollmentKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(EnrollmentStoreOnLockedKeyring, ReportsTheLockNotAMissingKey) {
  testing::TempDir dir;
  const auto path = dir.path() / std::string(kFileName);
  auto fresh = [&] {
    auto store = std::make_unique<EnrollmentStore>(std::make_shared<SecretServiceStore>());
    store->init_path(path);
    return store;
  };
  ASSERT_TRUE(fresh()->store_key("KR-LOCKED", counting_key()));
  const std::string file = R"({"KR-FILE": ")" + std::string(kLower) + R"("})";
  dir.write(kFileName, file);
  ASSERT_TRUE(zelvo::testing::lock_default_collection());

  for (const char* serial : {"KR-LOCKED", "KR-NONE"}) {
    auto key = fresh()->get_key(serial);
    ASSERT_FALSE(key) << serial;
    EXPECT_EQ(key.error(), kKeyringLocked) << serial;
  }
  // The older file still answers for its keys; they stay there until the
  // keyring can be read again.
  EXPECT_EQ(fresh()->get_key("KR-FILE").value(), counting_key());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);

  EXPECT_EQ(fresh()->store_key("KR-NEW", counting_key()).error(),
            "write enrollment store: " + std::string(kKeyringLocked));
  EXPECT_EQ(fresh()->delete_key("KR-LOCKED").error(), "write enrollment store: " + std::string(kKeyringLocked));
}

}  // namespace
}  // namespace zelvo::enrollment_store
