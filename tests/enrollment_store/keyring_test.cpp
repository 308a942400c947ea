// Runs only under tests/platform/credentials/with_keyring.sh: the enrollment
// store on a real Secret Service in a private session.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "enrollment_store/enrollment_store.hpp"
#include "platform/credentials/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::enrollment_store {
namespace {

using platform::credentials::SecretServiceStore;

constexpr std::string_view kLower =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

EnrollmentKey counting_key() {
  EnrollmentKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::unique_ptr<EnrollmentStore> fresh(const std::filesystem::path& path) {
  auto store = std::make_unique<EnrollmentStore>(std::make_shared<SecretServiceStore>());
  store->init_path(path);
  return store;
}

TEST(EnrollmentStoreOnKeyring, KeysLiveInTheKeyringAndOlderFileKeysMoveThere) {
  testing::TempDir dir;
  const auto path = dir.path() / std::string(kFileName);
  SecretServiceStore keyring;

  ASSERT_TRUE(fresh(path)->store_key("KR-STORED", counting_key()));
  EXPECT_EQ(fresh(path)->get_key("KR-STORED").value(), counting_key());
  EXPECT_EQ(keyring.read(kCredentialService, "KR-STORED").value(), kLower);
  EXPECT_FALSE(std::filesystem::exists(path));

  dir.write(kFileName, R"({"KR-OLD": ")" + std::string(kLower) + R"("})");
  EXPECT_EQ(fresh(path)->get_key("KR-OLD").value(), counting_key());
  EXPECT_EQ(keyring.read(kCredentialService, "KR-OLD").value(), kLower);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");

  for (const char* serial : {"KR-STORED", "KR-OLD"}) {
    ASSERT_TRUE(fresh(path)->delete_key(serial));
    EXPECT_EQ(keyring.read(kCredentialService, serial).value(), std::nullopt);
    EXPECT_EQ(fresh(path)->get_key(serial).value(), std::nullopt);
  }
}

}  // namespace
}  // namespace zelvo::enrollment_store
