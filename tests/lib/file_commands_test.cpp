// The local file commands through the dispatcher, with the scripted dialogs and
// files in a scratch directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dispatch_test_support.hpp"
#include "lib/file_bodies.hpp"
#include "media_upload/sha256_and_size.hpp"
#include "platform/dialogs/fake_dialogs.hpp"
#include "show_container/show_container.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::lib::test {
namespace {

namespace fs = std::filesystem;
using platform::dialogs::FakeDialogs;
using platform::dialogs::FileFilter;

// Opens in binary mode so the bytes compare exactly as stored. A file that cannot be opened yields
// an empty string, so an empty result does not prove that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts direct entries without descending into subdirectories. A symbolic link counts as one
// entry of its own. The tests use the count to notice stray files next to the target.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Each test gets its own shell, scratch directory and scripted dialogs. A test queues an answer on
// the dialogs, runs a command through the shell, then checks both the answer and what the dialogs
// were asked.
class FileCommands : public ::testing::Test {
 protected:
  // The setting is read from the process environment, so a value inherited from the caller would
  // change the key material and break the tests that expect the built-in one.
  void SetUp() override {
    ::unsetenv(std::string(kShowContainerKeySetting).c_str());
    set_file_dialogs(dialogs);
  }
  // The dialogs and the environment variable outlive the fixture. Both are reset here because a
  // test can end early on a failed ASSERT and leave them set.
  void TearDown() override {
    set_file_dialogs(nullptr);
    ::unsetenv(std::string(kShowContainerKeySetting).c_str());
  }

  Result<Json> call(const char* name, Json args = Json::object()) { return answer_of(shell, name, std::move(args)); }

  zelvo::testing::HeadlessShell shell;
  zelvo::testing::TempDir dir;
  // Shared with the command code through set_file_dialogs, while the test keeps this pointer to
  // queue answers and to read the recorded requests.
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
};

TEST_F(FileCommands, SaveFileWritesTheTextAsItIs) {
  // The text holds a non-ASCII letter and ends in a newline, so re-encoding, reformatting or
  // trimming the JSON would show in the byte comparison below.
  const std::string contents = "{\"name\":\"T\u00fcr\"}\n";
  const auto target = dir.path() / "config.json";
  // The path the dialog answers decides where the file goes; defaultName is just the suggestion
  // passed to the dialog. The second save below suggests x.json and still writes config.json.
  dialogs->answer_path(target);
  EXPECT_EQ(call("save_file_to_disk", {{"defaultName", "config.json"}, {"contents", contents}}), Json(target.string()));
  EXPECT_EQ(read_file(target), contents);
  ASSERT_EQ(dialogs->save_requests().size(), 1u);
  const auto request = dialogs->save_requests()[0];
  EXPECT_EQ(request.filters, (std::vector<FileFilter>{{"JSON", {"json"}}}));
  EXPECT_EQ(request.default_name, "config.json");
  EXPECT_EQ(request.title, "");
  EXPECT_EQ(request.folder, std::nullopt);

  // An empty text makes an empty file, replacing the old one.
  dialogs->answer_path(target);
  EXPECT_EQ(call("save_file_to_disk", {{"defaultName", "x.json"}, {"contents", ""}}), Json(target.string()));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left behind
}

TEST_F(FileCommands, ReplacingKeepsPermissionsAndFollowsLinks) {
  // Saves through a link onto an existing file. Simply renaming a new file over the chosen path
  // would turn the link into a regular file and leave real.json with its old text.
  const auto real = dir.write("real.json", "old");
  // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so a replacement
  // that did not copy the mode would be noticed.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const auto link = dir.path() / "link.json";
  fs::create_symlink(real, link);
  dialogs->answer_path(link);
  ASSERT_TRUE(call("save_file_to_disk", {{"defaultName", "a"}, {"contents", "new"}}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, fs::perms(0640));
  // The two entries are real.json and link.json; a third would be a leftover from the replacement.
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

// Cancelling is a successful answer of null, which the page can tell apart from a failure;
// failures come back as an error text.
TEST_F(FileCommands, CancelWritesNothingAndFailuresAreTexts) {
  dialogs->answer_cancel();
  EXPECT_EQ(call("save_file_to_disk", {{"defaultName", "a.json"}, {"contents", "x"}}), Json(nullptr));
  dialogs->answer_cancel();
  EXPECT_EQ(call("save_show_container_to_disk", {{"defaultName", "a.zvs"}, {"contents", "{}"}}), Json(nullptr));
  dialogs->answer_cancel();
  EXPECT_EQ(call("open_show_file_from_disk"), Json(nullptr));
  dialogs->answer_cancel();
  EXPECT_EQ(call("pick_media_file"), Json(nullptr));
  EXPECT_EQ(entries_in(dir.path()), 0u);

  // The parent directory does not exist and is not created by the command, so the write fails with
  // the system's text for a missing path.
  dialogs->answer_path(dir.path() / "missing" / "a.json");
  EXPECT_EQ(call("save_file_to_disk", {{"defaultName", "a.json"}, {"contents", "x"}}),
            fail(std::string("Failed to write file: No such file or directory")));
  dialogs->answer_path(dir.path() / "missing.zvs");
  EXPECT_EQ(call("open_show_file_from_disk"), fail(std::string("Failed to read file: No such file or directory")));
  dialogs->answer_error("the dialog could not be shown");
  EXPECT_EQ(call("pick_media_file"), fail(std::string("the dialog could not be shown")));

  // Takes the scripted dialogs away, so the command finds none installed and answers with a fixed
  // text.
  set_file_dialogs(nullptr);
  EXPECT_EQ(call("open_show_file_from_disk"), fail(std::string(kNoFileDialogs)));
}

TEST_F(FileCommands, ShowsRoundTripThroughSaveAndOpen) {
  // The duration is a number written as a string and the name holds a dash outside ASCII. Both
  // must come back unchanged, which holds because the text is stored as given.
  const std::string show = "{\"duration\":\"12500\",\"events\":[{\"t\":0.5,\"name\":\"Geist \u2014 Flur\"}]}";
  const auto first = dir.path() / "haunt.zvs";
  const auto second = dir.path() / "haunt-2.zvs";
  // Answers are used in the order they were queued: the first save goes to haunt.zvs, the second
  // to haunt-2.zvs.
  dialogs->answer_path(first);
  dialogs->answer_path(second);
  ASSERT_EQ(call("save_show_container_to_disk", {{"defaultName", "haunt.zvs"}, {"contents", show}}),
            Json(first.string()));
  ASSERT_EQ(call("save_show_container_to_disk", {{"defaultName", "haunt.zvs"}, {"contents", show}}),
            Json(second.string()));
  const auto saved = dialogs->save_requests();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].filters, (std::vector<FileFilter>{{"Zelvo Show", {"zvs"}}}));
  EXPECT_EQ(saved[0].default_name, "haunt.zvs");

  const std::string bytes = read_file(first);
  EXPECT_TRUE(bytes.starts_with("ZELVOSHW\x01"));
  // The stored show takes exactly as many bytes as its text, so the container adds a fixed
  // overhead: an empty show would give a file of kMinFileSize bytes.
  EXPECT_EQ(bytes.size(), show_container::kMinFileSize + show.size());
  // The event name must not be readable in the file, which shows that the text is not stored in
  // the clear.
  EXPECT_EQ(bytes.find("Geist"), std::string::npos);
  EXPECT_NE(bytes, read_file(second));  // a fresh salt and nonce per save

  dialogs->answer_path(first);
  auto opened = call("open_show_file_from_disk");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->dump(), Json({{"name", "haunt.zvs"}, {"json", show}}).dump());  // keys in this order
  ASSERT_EQ(dialogs->open_requests().size(), 1u);
  // Opening offers more extensions than saving, since older shows may be plain JSON files.
  EXPECT_EQ(dialogs->open_requests()[0].filters,
            (std::vector<FileFilter>{{"Zelvo Show", {"zvs", "zelvoshow", "json"}}, {"All files", {"*"}}}));
}

TEST_F(FileCommands, OpenAnswersLegacyTextAndTheContainersTexts) {
  auto damaged = show_container::encode_with("{}", show_container::Salt{}, show_container::Nonce{});
  ASSERT_TRUE(damaged);
  // Flips one bit of the last byte. Length and leading bytes stay valid, so the file gets past
  // those checks and is refused by the integrity check, with kDamaged rather than kTruncated.
  damaged->back() ^= 1;
  const auto damaged_path = dir.write("damaged.zvs", as_text(*damaged));
  struct Case {
    fs::path path;
    // Holds either the text that must come back or the error that must be reported; the loop below
    // branches on which one it is.
    Result<std::string> json;
  };
  // Plain text is handed over unchanged, including its final newline, and an empty file gives an
  // empty text instead of an error. The picture is neither a container nor text. The cut file has
  // the right start but ends after nine bytes, so it counts as truncated.
  const Case cases[] = {
      {dir.write("old-show.json", "{\"events\": []}\n"), std::string("{\"events\": []}\n")},
      {dir.write("empty.json", ""), std::string()},
      {dir.write("picture.png", "\x89PNG\r\n\x1a\n"), fail(std::string(show_container::kNotAShowFile))},
      {dir.write("cut.zvs", "ZELVOSHW\x01"), fail(std::string(show_container::kTruncated))},
      {damaged_path, fail(std::string(show_container::kDamaged))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    dialogs->answer_path(c.path);
    auto opened = call("open_show_file_from_disk");
    if (c.json) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(*opened, Json({{"name", c.path.filename().string()}, {"json", *c.json}}));
    } else {
      EXPECT_EQ(opened, fail(c.json.error()));
    }
  }
}

TEST_F(FileCommands, TheKeySettingReplacesTheBuiltInMaterial) {
  const std::string show = "{\"own\":true}";
  const auto path = dir.path() / "own.zvs";
  // 32 bytes of 0x01 in padded base64.
  ::setenv(std::string(kShowContainerKeySetting).c_str(), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", 1);
  dialogs->answer_path(path);
  // Save and open both run with the setting in place, so the round trip works with the test's own
  // key.
  ASSERT_TRUE(call("save_show_container_to_disk", {{"defaultName", "own.zvs"}, {"contents", show}}));
  dialogs->answer_path(path);
  EXPECT_EQ(call("open_show_file_from_disk"), Json({{"name", "own.zvs"}, {"json", show}}));

  ::unsetenv(std::string(kShowContainerKeySetting).c_str());
  dialogs->answer_path(path);
  // Without the setting the built-in material is used and the file no longer authenticates. A
  // wrong key therefore gives the same text as a damaged file.
  EXPECT_EQ(call("open_show_file_from_disk"), fail(std::string(show_container::kDamaged)));

  // AQEB is valid base64 but decodes to three bytes, so it is the length check that refuses it.
  const std::string bad = std::string(kShowContainerKeySetting) + " must be 32 bytes in padded base64";
  ::setenv(std::string(kShowContainerKeySetting).c_str(), "AQEB", 1);
  EXPECT_EQ(call("save_show_container_to_disk", {{"defaultName", "own.zvs"}, {"contents", show}}), fail(bad));
  // The one request comes from the successful save at the start of this test.
  EXPECT_EQ(dialogs->save_requests().size(), 1u);  // refused before any dialog
}

TEST_F(FileCommands, PickMediaFileDescribesTheFile) {
  std::string audio(200000, '\0');
  // The pattern runs 0, 31, 62 and so on, and repeats after 251 bytes. As 251 is odd, blocks of a
  // power-of-two size differ from their neighbours, so a swapped or repeated block would change
  // the digest.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31 % 251);
  // The upper-case extension and the umlaut must survive in the reported name, although the dialog
  // filter lists mp3 in lower case.
  const auto song = dir.write("Sp\u00fck.MP3", audio);
  dialogs->answer_path(song);
  auto picked = call("pick_media_file");
  ASSERT_TRUE(picked) << picked.error();
  // The expected digest comes from the function itself; its correctness is checked against known
  // values in the Sha256AndSize test.
  auto digest = media_upload::sha256_and_size(song);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, audio.size());
  EXPECT_EQ(
      picked->dump(),
      Json({{"path", song.string()}, {"name", "Sp\u00fck.MP3"}, {"size", audio.size()}, {"sha256", digest->sha256}})
          .dump());
  EXPECT_EQ(dialogs->open_requests().at(0).filters, (std::vector<FileFilter>{{"MP3 audio", {"mp3"}}}));

  // The root directory has no last path component, so there is no name to report.
  dialogs->answer_path("/");
  EXPECT_EQ(call("pick_media_file"), fail(std::string("that file has no name")));
  const auto missing = dir.path() / "gone.mp3";
  dialogs->answer_path(missing);
  EXPECT_EQ(call("pick_media_file"), fail("could not read " + missing.string() + ": No such file or directory"));
}

// The inputs are the usual SHA-256 examples: the empty message, "abc" and a million times the
// letter a. Their digests are published, so they check the function independently of this code.
TEST(Sha256AndSize, KnownDigests) {
  zelvo::testing::TempDir dir;
  EXPECT_EQ(media_upload::sha256_and_size(dir.write("empty.mp3", "")),
            (media_upload::FileDigest{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0}));
  EXPECT_EQ(media_upload::sha256_and_size(dir.write("abc.mp3", "abc")),
            (media_upload::FileDigest{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3}));
  // Past one read's worth, so the pieces are joined in order.
  const std::string million(1000000, 'a');
  EXPECT_EQ(media_upload::sha256_and_size(dir.write("a.mp3", million)),
            (media_upload::FileDigest{"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", 1000000}));
}

}  // namespace
}  // namespace zelvo::lib::test
