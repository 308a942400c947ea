/*
 * Exercises a cache that keeps one JSON file per device, where each key holds an md5 and a content
 * text. The cases go from naming the file, through loading, saving and damaged files, to threads
 * that save or remove at the same time. Most work in a temporary directory of their own and check
 * both what load answers and what is on disk. Different ids can map to one file, and several cases
 * use such pairs on purpose.
 */
#include "device_service/file_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace zelvo::device_service::file_cache {
namespace {

using Json = nlohmann::ordered_json;

// Binary mode keeps line ends as they are stored, so the layout checks see the exact bytes. A file
// that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FileCacheNames, ReplacesOnlyTheForbiddenCharacters) {
  struct Case {
    std::string id;
    std::string file;
  };
  // The explicit lengths count the bytes by hand; for the second one the length is needed to keep
  // the x after the NUL. The c1 literal is split because the e of "end" would otherwise be read as
  // part of the hex escape. U+0085 takes two bytes but becomes a single dash, so replacement goes
  // by character, not by byte.
  const std::vector<Case> cases = {
      {"AB:CD/EF", "AB-CD-EF.json"},
      {"a*b?c<d>e|f\\g\"h", "a-b-c-d-e-f-g-h.json"},
      {std::string("tab\there\x7f", 9), "tab-here-.json"},
      {std::string("nul\0x", 5), "nul-x.json"},
      {"c1\xC2\x85"
       "end",
       "c1-end.json"},                                              // U+0085 is a control character
      {"caf\xC3\xA9 \xC2\xA0 ok", "caf\xC3\xA9 \xC2\xA0 ok.json"},  // é and U+00A0 stay
      {" spaced. ", " spaced. .json"},
      {"", ".json"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_for(c.id), c.file) << c.id;
  EXPECT_EQ(file_path("/data", "a:b"), std::filesystem::path("/data/ble-file-cache/a-b.json"));
}

TEST(FileCache, LoadingWhatWasNeverSavedCreatesNothing) {
  zelvo::testing::TempDir dir;
  auto loaded = load(dir.path(), "dev");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Json::object());
  // Not even the ble-file-cache directory may appear, since loading must not write.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileCache, RoundTripAndReplacement) {
  zelvo::testing::TempDir dir;
  const std::string tricky = "{\"show\": \"na\xC3\xAFve\"}\nline two \\ \"quoted\"";
  ASSERT_TRUE(save(dir.path(), "AB:CD", "show", "md5-1", "old"));
  ASSERT_TRUE(save(dir.path(), "AB:CD", "system", "md5-2", tricky));
  ASSERT_TRUE(save(dir.path(), "AB:CD", "show", "md5-3", "new"));
  // a/b and a:b share one file: the same rule names both.
  auto loaded = load(dir.path(), "AB/CD");
  ASSERT_TRUE(loaded);
  // Json is an ordered type and its comparison includes member order, so show must keep its place
  // ahead of system although it was saved again last.
  Json expected = Json::object();
  expected["show"] = Json{{"md5", "md5-3"}, {"content", "new"}};
  expected["system"] = Json{{"md5", "md5-2"}, {"content", tricky}};
  EXPECT_EQ(*loaded, expected);
  const auto text = read(dir.path() / "ble-file-cache" / "AB-CD.json");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"show\": {\n    \"md5\": \"md5-3\",\n    \"content\": \"new\"\n  }"), std::string::npos)
      << text;
}

TEST(FileCache, DamagedFiles) {
  zelvo::testing::TempDir dir;
  struct Case {
    const char* what;
    const char* text;
    const char* error_start;
  };
  // A plain nlohmann parse would accept a duplicate member and keep one of the values; here it has
  // to be an error. Bytes that are not UTF-8 fail as a read error, before any parsing, hence the
  // different prefix.
  const std::vector<Case> cases = {
      {"not JSON", "not json", "Failed to parse BLE cache: "},
      {"entry without content", R"({"show": {"md5": "m"}})", "Failed to parse BLE cache: "},
      {"content not a text", R"({"show": {"md5": "m", "content": 1}})", "Failed to parse BLE cache: "},
      {"duplicate member", R"({"show": {"md5": "m", "md5": "n", "content": "c"}})", "Failed to parse BLE cache: "},
      {"not UTF-8", "{\"show\": {\"md5\": \"m\", \"content\": \"\xff\"}}", "Failed to read BLE cache: "},
  };
  for (const auto& c : cases) {
    // Each pass damages the file again, over the good one that the previous pass saved.
    dir.write("ble-file-cache/dev.json", c.text);
    auto loaded = load(dir.path(), "dev");
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_TRUE(loaded.error().starts_with(c.error_start)) << c.what << ": " << loaded.error();
    // The next save replaces the damaged file with just its entry.
    ASSERT_TRUE(save(dir.path(), "dev", "k", "m", "c")) << c.what;
    EXPECT_EQ(*load(dir.path(), "dev"), Json::parse(R"({"k": {"md5": "m", "content": "c"}})")) << c.what;
  }
}

TEST(FileCache, ExtraMembersAreDropped) {
  zelvo::testing::TempDir dir;
  // The stored entry has content before md5 and an extra size; the loaded one has md5 first and
  // size gone.
  dir.write("ble-file-cache/dev.json", R"({"show": {"content": "c", "md5": "m", "size": 3}})");
  EXPECT_EQ(*load(dir.path(), "dev"), Json::parse(R"({"show": {"md5": "m", "content": "c"}})"));
}

TEST(FileCache, DirectoryThatCannotBeCreated) {
  zelvo::testing::TempDir dir;
  // A plain file takes the name the cache directory needs.
  dir.write("ble-file-cache", "a file in the way");
  auto saved = save(dir.path(), "dev", "k", "m", "c");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create BLE cache dir: ")) << saved.error();
}

TEST(FileCache, OverlappingSavesOfOneDeviceKeepEveryEntry) {
  zelvo::testing::TempDir dir;
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    savers.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        const auto key = "k" + std::to_string(i) + "-" + std::to_string(j);
        // Odd threads use a:b and even ones a/b, both stored in a-b.json, so saves must exclude
        // each other by file rather than by id. Otherwise one save could overwrite an entry
        // another had just added.
        EXPECT_TRUE(save(dir.path(), i % 2 ? "a:b" : "a/b", key, "m", "c"));
      }
    });
  }
  for (auto& t : savers) t.join();
  auto loaded = load(dir.path(), "a:b");
  ASSERT_TRUE(loaded);
  // Eight threads with ten distinct keys each.
  EXPECT_EQ(loaded->size(), 80u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path() / "ble-file-cache")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

// The removal of a device's file (a reset) waits for a save of the same file
// in progress, so the save cannot bring the file back after it.
TEST(FileCache, RemovalWaitsForASaveInProgressAndReportsWhatItRemoved) {
  zelvo::testing::TempDir dir;
  ASSERT_TRUE(save(dir.path(), "a:b", "k", "m", "c"));
  const auto path = file_path(dir.path(), "a:b");

  auto saving = change_lock(dir.path(), "a/b");  // the same file: both ids map to a-b.json
  std::unique_lock held(*saving);
  // The async policy forces a separate thread; a deferred call would not start until get() and
  // wait_for would not report a timeout.
  auto removal = std::async(std::launch::async, [&] { return remove(dir.path(), "a:b"); });
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(std::filesystem::exists(path));
  // Must come before get(), which would otherwise wait forever for a removal blocked by this very
  // lock.
  held.unlock();
  EXPECT_EQ(removal.get(), Result<bool>(true));
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_EQ(remove(dir.path(), "a:b"), Result<bool>(false));  // nothing left to remove
}

}  // namespace
}  // namespace zelvo::device_service::file_cache
