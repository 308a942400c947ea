// Runs only under tests/platform/credentials/with_keyring.sh: the enrollment
// store on a real Secret Service in a private session.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "enrollment_store/enrollment_store.hpp"
#include "platform/credentials/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::enrollment_store {
namespace {

// Where a child process moving a key out of the plain file is killed.
enum class KillAt {
  nowhere,
  after_keyring_read,    // the keyring said it has no key; the file not read yet
  before_keyring_write,  // the file read, the key on its way to the keyring
  after_keyring_write,   // the keyring holds it, the file not rewritten yet
  before_rename,         // the rewritten file written beside the old one
  after_rename,          // the rewritten file in place
};

std::atomic<KillAt> kill_at{KillAt::nowhere};

void die_if(KillAt point) {
  if (kill_at.load() == point) std::raise(SIGKILL);
}

}  // namespace
}  // namespace zelvo::enrollment_store

// Every file replacement of the process ends in rename(): the kill points
// around it are taken here, the rest in the credential store below.
extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  zelvo::enrollment_store::die_if(zelvo::enrollment_store::KillAt::before_rename);
  const int done = real(from, to);
  zelvo::enrollment_store::die_if(zelvo::enrollment_store::KillAt::after_rename);
  return done;
}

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

// The keyring, with the kill points around its calls.
class KillingKeyring final : public platform::credentials::CredentialStore {
 public:
  Status store(std::string_view service, std::string_view account, std::string_view secret) override {
    die_if(KillAt::before_keyring_write);
    auto stored = keyring_.store(service, account, secret);
    die_if(KillAt::after_keyring_write);
    return stored;
  }
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    auto found = keyring_.read(service, account);
    die_if(KillAt::after_keyring_read);
    return found;
  }
  Status remove(std::string_view service, std::string_view account) override {
    return keyring_.remove(service, account);
  }

 private:
  SecretServiceStore keyring_;
};

struct KillCase {
  const char* name;
  KillAt point;
};

// Whether the keyring answers within a few seconds. A killed child can take the
// keyring daemon down with it now and then (with_keyring.sh then starts it
// again, and says so): what is tested here is where our key is afterwards.
bool keyring_answers() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (SecretServiceStore().read(kCredentialService, "KR-PROBE")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class KillDuringMove : public ::testing::TestWithParam<KillCase> {};

// An application killed at any step of moving a key from the plain file into
// the keyring still finds the key afterwards, in one place or the other.
TEST_P(KillDuringMove, LeavesTheKeyWhereTheNextRunFindsIt) {
  // The child is this binary run again up to the statement below, so the file
  // must be at a path both processes name alike.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* scratch = std::getenv("ZELVO_KEYRING_DIR");
  ASSERT_NE(scratch, nullptr);
  const auto dir = std::filesystem::path(scratch) / (std::string("kill-") + GetParam().name);
  std::filesystem::create_directories(dir);
  const auto path = dir / std::string(kFileName);
  const std::string serial = std::string("KR-KILL-") + GetParam().name;
  {
    std::ofstream out(path, std::ios::trunc);
    out << R"({")" << serial << R"(": ")" << kLower << R"("})";
  }

  ASSERT_TRUE(keyring_answers());
  EXPECT_EXIT(
      {
        kill_at = GetParam().point;
        EnrollmentStore moving(std::make_shared<KillingKeyring>());
        moving.init_path(path);
        (void)moving.get_key(serial);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");

  ASSERT_TRUE(keyring_answers());
  SecretServiceStore keyring;
  auto kept = keyring.read(kCredentialService, serial);
  ASSERT_TRUE(kept) << kept.error();
  std::ifstream in(path);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  const bool in_keyring = *kept == std::optional<std::string>(std::string(kLower));
  const bool in_file = file.find(std::string(kLower)) != std::string::npos;
  EXPECT_TRUE(in_keyring || in_file) << "file: " << file;

  // The next run reads it, and finishes the move: the plain copy goes.
  EXPECT_EQ(fresh(path)->get_key(serial).value(), counting_key());
  EXPECT_EQ(keyring.read(kCredentialService, serial).value(), std::optional<std::string>(std::string(kLower)));
  std::ifstream after(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "{}");
  ASSERT_TRUE(fresh(path)->delete_key(serial));
}

INSTANTIATE_TEST_SUITE_P(EnrollmentStoreOnKeyring, KillDuringMove,
                         ::testing::Values(KillCase{"after_keyring_read", KillAt::after_keyring_read},
                                           KillCase{"before_keyring_write", KillAt::before_keyring_write},
                                           KillCase{"after_keyring_write", KillAt::after_keyring_write},
                                           KillCase{"before_rename", KillAt::before_rename},
                                           KillCase{"after_rename", KillAt::after_rename}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo::enrollment_store
