/*
 * Runs an enrollment store against in-memory credentials and a JSON key file in a temporary
 * directory, and checks where a key is after it is stored, read, moved or deleted. The credential
 * store is where keys belong. The file holds older plain keys, and reading one moves it across,
 * credential store first and file second. Tests play a later start of the application by building
 * a second store over the same two sources, so that a key cached by the first cannot hide a failed
 * write. The last test goes through the module's free functions instead of a store object.
 */
#include "enrollment_store/enrollment_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credentials/memory_credentials.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::enrollment_store {
namespace {

using platform::credentials::MemoryCredentials;

// Hex text of counting_key(): bytes 0x00 to 0x1f, two digits each, 64 in all. Keys are expected in
// the credential store in this lower-case form.
constexpr std::string_view kLower =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The same 32 bytes in capitals, used as file input: reading them must give counting_key(), and
// moving them must write kLower.
constexpr std::string_view kUpper =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// Byte i is start + i, cut to eight bits. A different start gives a key that can be told from the
// default one: counting_key(7) runs from 0x07 to 0x26.
EnrollmentKey counting_key(std::uint8_t start = 0) {
  EnrollmentKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

// A file that cannot be opened reads as an empty string, so comparing with "{}" also proves that
// the file is there.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EnrollmentStoreTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so path_ and store_ are ready here.
  EnrollmentStoreTest() { store_.init_path(path_); }

  // What a later run of the application sees: the same credential store and
  // file, an empty cache.
  std::unique_ptr<EnrollmentStore> next_run() {
    auto store = std::make_unique<EnrollmentStore>(credentials_);
    store->init_path(path_);
    return store;
  }

  std::optional<std::string> in_credentials(std::string_view serial) const {
    return credentials_->peek(kCredentialService, serial);
  }

  // TempDir is given a name below its own directory, so the absolute path_ is cut back to "data"
  // plus the file name.
  void write_keys(std::string_view json) const {
    dir_.write(path_.lexically_relative(dir_.path()), json);
  }

  // The iterator throws if the directory does not exist, so call this after write_keys.
  std::vector<std::string> directory_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The order of these members matters: path_ is built from dir_, and store_ takes credentials_.
  // Destruction runs the other way, so the store goes before the directory it writes to.
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "data" / std::string(kFileName);
  std::shared_ptr<MemoryCredentials> credentials_ = std::make_shared<MemoryCredentials>();
  EnrollmentStore store_{credentials_};
};

TEST_F(EnrollmentStoreTest, EmptySerialIsRefusedByEveryOperation) {
  EXPECT_EQ(store_.store_key("", counting_key()).error(), kNoSerial);
  EXPECT_EQ(store_.get_key("").error(), kNoSerial);
  EXPECT_EQ(store_.delete_key("").error(), kNoSerial);
  // No calls at all means the serial is checked before the credential store is asked.
  EXPECT_EQ(credentials_->calls(), 0u);
}

TEST_F(EnrollmentStoreTest, StoredKeyComesBackInLaterRunsWithoutTouchingTheFile) {
  EXPECT_EQ(store_.get_key("SIM0001").value(), std::nullopt);

  ASSERT_TRUE(store_.store_key("SIM0001", counting_key()));
  EXPECT_EQ(in_credentials("SIM0001"), kLower);
  EXPECT_EQ(store_.get_key("SIM0001").value(), counting_key());
  EXPECT_EQ(next_run()->get_key("SIM0001").value(), counting_key());
  EXPECT_FALSE(std::filesystem::exists(path_));

  // Replacing, and the cache answering while the credential store cannot.
  ASSERT_TRUE(store_.store_key("SIM0001", counting_key(7)));
  // With reads failing, the new key can come from the cache alone; counting_key() here would mean
  // that replacing left the old entry in it.
  credentials_->fail_read("keyring locked");
  EXPECT_EQ(store_.get_key("SIM0001").value(), counting_key(7));
}

TEST_F(EnrollmentStoreTest, RefusedWriteChangesNothing) {
  credentials_->fail_store("keyring locked");
  EXPECT_EQ(store_.store_key("SIM0001", counting_key()).error(),
            "write enrollment store: keyring locked");
  // Passing nullopt ends the failure, so the read below gives a real answer and not another error.
  credentials_->fail_store(std::nullopt);
  EXPECT_EQ(store_.get_key("SIM0001").value(), std::nullopt) << "not cached either";
}

TEST_F(EnrollmentStoreTest, ReadsTheOlderFilesKeyTexts) {
  // The expected value is a whole Result, so a case names either the key or the exact error text.
  struct Case {
    std::string text;
    Result<std::optional<EnrollmentKey>> expected;
  };
  // Surrounding white space and capitals are accepted. 62 digits are valid hex but make 31 bytes,
  // so the length is reported; 63 digits cannot pair up, and "0g" has the right length but a bad
  // digit, so both are reported as hex errors. Empty text decodes to 0 bytes and is a length
  // error.
  const std::vector<Case> cases = {
      {std::string(kLower), counting_key()},
      {std::string(kUpper) + "\n", counting_key()},
      {" \t" + std::string(kLower) + "\r\n", counting_key()},
      {std::string(kLower.substr(0, 62)),
       fail("stored enrollment key for S is 31 bytes, expected 32")},
      {std::string(kLower.substr(0, 63)), fail("stored enrollment key for S is not valid hex")},
      {std::string(kLower.substr(0, 62)) + "0g",
       fail("stored enrollment key for S is not valid hex")},
      {"", fail("stored enrollment key for S is 0 bytes, expected 32")},
  };
  for (const Case& c : cases) {
    const std::string file = nlohmann::json{{"S", c.text}}.dump();
    write_keys(file);
    // New credentials for every case: a good key moves into them under "S" and would answer for
    // the cases after it.
    auto credentials = std::make_shared<MemoryCredentials>();
    EnrollmentStore store(credentials);
    store.init_path(path_);
    EXPECT_EQ(store.get_key("S"), c.expected) << file;
    if (!c.expected) {
      EXPECT_EQ(read_file(path_), file) << "a bad value stays where it is";
    }
  }
}

TEST_F(EnrollmentStoreTest, DamagedOrForeignFilesReadAsEmptyAndAreNeverRewritten) {
  // One bad entry spoils the whole file: SIM0001 is a valid key beside "OTHER": null and still
  // reads as absent. The same goes for text after the closing brace.
  const std::vector<std::string> files = {
      "",
      "not json",
      R"(["SIM0001"])",
      R"({"SIM0001": 5})",
      R"({"SIM0001": ")" + std::string(kLower) + R"(", "OTHER": null})",
      R"({"SIM0001": ")" + std::string(kLower) + R"("} trailing)",
  };
  for (const std::string& file : files) {
    write_keys(file);
    auto store = next_run();
    EXPECT_EQ(store->get_key("SIM0001").value(), std::nullopt) << file;
    // Deleting succeeds because there is no readable key to remove, and the file must keep its
    // exact bytes.
    EXPECT_TRUE(store->delete_key("SIM0001")) << file;
    EXPECT_EQ(read_file(path_), file);
  }

  // Without init_path there is no file to consult, and the store works on the credential store
  // alone.
  EnrollmentStore no_path(credentials_);
  EXPECT_EQ(no_path.get_key("SIM0001").value(), std::nullopt);
  EXPECT_TRUE(no_path.delete_key("SIM0001"));
  ASSERT_TRUE(no_path.store_key("SIM0001", counting_key()));
  EXPECT_EQ(no_path.get_key("SIM0001").value(), counting_key());
}

TEST_F(EnrollmentStoreTest, CredentialStoreWinsOverTheFile) {
  write_keys(R"({"SIM0001": ")" + std::string(kLower) + R"("})");
  // 64 times 'e' decodes to 32 bytes of 0xEE, unlike the file's counting key, so the value shows
  // which source answered.
  ASSERT_TRUE(credentials_->store(kCredentialService, "SIM0001", std::string(64, 'e')));
  EnrollmentKey expected;
  expected.fill(0xEE);
  EXPECT_EQ(store_.get_key("SIM0001").value(), expected);
  // The plain copy, superseded (as a move cut short between the two writes
  // leaves it), goes with that read.
  EXPECT_EQ(read_file(path_), "{}");
}

TEST_F(EnrollmentStoreTest, FileKeyMovesIntoTheCredentialStoreWhenRead) {
  // The \n is inside a raw string, so it reaches the file as a JSON escape and becomes a newline
  // at the end of the key text. Neither it nor the capitals may survive the move.
  write_keys(R"({
  "SIM0001": ")" +
             std::string(kUpper) + R"(\n",
  "SIM0002": ")" +
             std::string(kLower) + R"("
})");
  EXPECT_EQ(store_.get_key("SIM0001").value(), counting_key());
  EXPECT_EQ(in_credentials("SIM0001"), kLower) << "stored in its canonical form";
  // The rewrite drops the moved entry and keeps SIM0002, indented by two spaces.
  EXPECT_EQ(read_file(path_), "{\n  \"SIM0002\": \"" + std::string(kLower) + "\"\n}");

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits: the rewritten file, which still holds a plain key, is
  // readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(directory_entries(), std::vector<std::string>{std::string(kFileName)})
      << "no temporary left";
  EXPECT_EQ(next_run()->get_key("SIM0001").value(), counting_key());
}

TEST_F(EnrollmentStoreTest, FileKeyStaysInTheFileUntilTheCredentialStoreTakesIt) {
  const std::string file = R"({"SIM0001": ")" + std::string(kLower) + R"("})";
  write_keys(file);

  credentials_->fail_store("keyring locked");
  // A failed move does not fail the read: the caller gets the key, and the file keeps it for a
  // later try.
  EXPECT_EQ(store_.get_key("SIM0001").value(), counting_key());
  EXPECT_EQ(read_file(path_), file);

  // A store that cannot be read may hold a newer key: the file's must not overwrite it.
  credentials_->fail_store(std::nullopt);
  credentials_->fail_read("keyring locked");
  // A new run, because store_ has already returned this key and its cache could answer in place of
  // the file.
  EXPECT_EQ(next_run()->get_key("SIM0001").value(), counting_key());
  EXPECT_EQ(read_file(path_), file);
  EXPECT_EQ(in_credentials("SIM0001"), std::nullopt);

  credentials_->fail_read(std::nullopt);
  EXPECT_EQ(next_run()->get_key("SIM0001").value(), counting_key());
  EXPECT_EQ(in_credentials("SIM0001"), kLower);
  EXPECT_EQ(read_file(path_), "{}");
}

// A keyring that cannot be read says nothing about the key: answering "none"
// would have the user pair again a controller that still knows this machine.
TEST_F(EnrollmentStoreTest, AnUnreadableCredentialStoreIsNoAnswer) {
  ASSERT_TRUE(next_run()->store_key("SIM0001", counting_key()));
  credentials_->fail_read(std::string(platform::credentials::kKeyringLocked));
  // SIM0001 is stored and SIM0002 is not, yet both must give the same error, since a locked store
  // cannot tell them apart. The error comes through without the "write enrollment store: " prefix
  // that failed writes get.
  for (const char* serial : {"SIM0001", "SIM0002"}) {
    auto key = next_run()->get_key(serial);
    ASSERT_FALSE(key) << serial;
    EXPECT_EQ(key.error(), platform::credentials::kKeyringLocked) << serial;
  }
  credentials_->fail_read(std::nullopt);
  EXPECT_EQ(next_run()->get_key("SIM0001").value(), counting_key());
  EXPECT_EQ(next_run()->get_key("SIM0002").value(), std::nullopt);
}

TEST_F(EnrollmentStoreTest, StoringAKeyDropsTheFilesSupersededCopy) {
  write_keys(R"({"SIM0001": ")" + std::string(kLower) + R"(", "SIM0002": ")" + std::string(kLower) +
             R"("})");
  // The new key starts at 9 and the file's at 0, so the last check would notice the old copy
  // coming back.
  ASSERT_TRUE(store_.store_key("SIM0001", counting_key(9)));
  EXPECT_EQ(read_file(path_), "{\n  \"SIM0002\": \"" + std::string(kLower) + "\"\n}");
  EXPECT_EQ(next_run()->get_key("SIM0001").value(), counting_key(9));
}

TEST_F(EnrollmentStoreTest, DeleteRemovesTheKeyEverywhereAndWritesOnlyWhenNeeded) {
  EXPECT_TRUE(store_.delete_key("NOWHERE"));
  EXPECT_FALSE(std::filesystem::exists(path_)) << "nothing to remove, nothing written";

  write_keys(R"({"FILE": ")" + std::string(kLower) + R"(", "KEEP": ")" + std::string(kLower) +
             R"("})");
  ASSERT_TRUE(store_.store_key("BOTH", counting_key()));
  ASSERT_TRUE(store_.delete_key("BOTH"));
  EXPECT_EQ(store_.get_key("BOTH").value(), std::nullopt);
  EXPECT_EQ(in_credentials("BOTH"), std::nullopt);

  // FILE exists in the plain file alone, so the delete has to rewrite that file while leaving KEEP
  // in place.
  ASSERT_TRUE(store_.delete_key("FILE"));
  EXPECT_EQ(read_file(path_), "{\n  \"KEEP\": \"" + std::string(kLower) + "\"\n}");
  EXPECT_EQ(next_run()->get_key("FILE").value(), std::nullopt)
      << "a deleted key does not come back";

  ASSERT_TRUE(store_.store_key("LOCKED", counting_key()));
  credentials_->fail_remove("keyring locked");
  EXPECT_EQ(store_.delete_key("LOCKED").error(), "write enrollment store: keyring locked");
}

TEST_F(EnrollmentStoreTest, ConcurrentDeletesAndMovesLoseNothing) {
  constexpr int kSerials = 24;
  std::string file = "{";
  for (int i = 0; i < kSerials; ++i) {
    // The inner parentheses make a std::string first, since two character pointers cannot be
    // added. The text grows as {"S0": "...", "S1": "..." and is closed when written.
    file += (i ? ", " : "") + ("\"S" + std::to_string(i) + "\": \"") + std::string(kLower) + "\"";
  }
  write_keys(file + "}");

  // Half the serials are deleted, the other half read (and so moved), all at once.
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed. With std::vector<bool> neighbouring
  // elements could share a byte and the writes would race.
  std::vector<int> outcomes(kSerials, 0);
  for (int i = 0; i < kSerials; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      const std::string serial = "S" + std::to_string(i);
      if (i % 2 == 0) {
        outcomes[i] = store_.delete_key(serial) ? 1 : -1;
      } else {
        auto key = store_.get_key(serial);
        outcomes[i] = key && *key == counting_key() ? 1 : -1;
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kSerials; ++i) EXPECT_EQ(outcomes[i], 1) << i;
  // All 24 threads take an entry out of the same file. If two rewrites overlapped, the later could
  // put back an entry the earlier had removed, and the file would not be empty.
  EXPECT_EQ(read_file(path_), "{}");
  // The 12 odd serials were moved here; the 12 even ones were deleted and must not appear.
  EXPECT_EQ(credentials_->size(), static_cast<std::size_t>(kSerials / 2));
  for (int i = 0; i < kSerials; ++i) {
    EXPECT_EQ(in_credentials("S" + std::to_string(i)).has_value(), i % 2 == 1) << i;
  }
}

TEST(ProcessStore, WorksThroughTheModuleFunctions) {
  testing::TempDir dir;
  auto credentials = std::make_shared<MemoryCredentials>();
  // The free functions take no store argument, so the credential store and path they work with are
  // set before the first key call.
  use_credential_store(credentials);
  init_path(dir.path() / std::string(kFileName));
  EXPECT_EQ(configured_path(), dir.path() / std::string(kFileName));

  ASSERT_TRUE(store_key("PROC1", counting_key()));
  EXPECT_EQ(get_key("PROC1").value(), counting_key());
  EXPECT_EQ(credentials->peek(kCredentialService, "PROC1"), kLower);
  ASSERT_TRUE(delete_key("PROC1"));
  EXPECT_EQ(get_key("PROC1").value(), std::nullopt);
}

}  // namespace
}  // namespace zelvo::enrollment_store
