/*
 * Builds update packages in memory, unpacks them into temporary folders and checks what is
 * accepted and what is refused. The work has two steps: unpack_package turns archive bytes into
 * files and refuses bad archives and bad entries, and check_unpacked then judges the resulting
 * folder against the announced version. The tests keep the two apart, so a case meant for the
 * second step must first pass the first.
 */
#include "updater/package.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/update_feed.hpp"

namespace zelvo::updater {
namespace {

namespace fs = std::filesystem;
using testing::app_files;
using testing::make_package;
using testing::PackageFile;
using testing::TempDir;

TEST(UpdatePackage, UnpacksACompleteCopyWithItsRunBit) {
  TempDir dir;
  ASSERT_TRUE(unpack_package(make_package(app_files("0.1.26")), dir.path()));
  EXPECT_TRUE(check_unpacked(dir.path(), "0.1.26"));
  const auto perms = fs::status(dir.path() / "zelvo-control-center").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "resources" / "README.md"));
}

TEST(UpdatePackage, RefusesEntriesThatReachOutsideItsFolderOrAreNoPlainFiles) {
  struct Case {
    const char* what;
    PackageFile entry;
  };
  const Case cases[] = {
      {"a parent step", {"../outside.txt", "x"}},
      {"a parent step inside", {"resources/../../outside.txt", "x"}},
      {"an absolute path", {"/tmp/zelvo-outside.txt", "x"}},
      {"a symbolic link", {"resources/link", "/etc/passwd", 0777, true}},
  };
  for (const auto& c : cases) {
    TempDir parent;
    // The target lies one level below the temporary folder, so a file that climbs out, such as
    // unpacked/resources/../../outside.txt, would land in parent, where the test can look for it.
    const auto dir = parent.path() / "unpacked";
    fs::create_directories(dir);
    auto files = app_files("0.1.26");
    files.push_back(c.entry);
    EXPECT_FALSE(unpack_package(make_package(files), dir)) << c.what;
    EXPECT_FALSE(fs::exists(parent.path() / "outside.txt")) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/zelvo-outside.txt"));
}

// Each refusal says why, even where the archive reader itself gives no reason
// (a download that lost the gzip trailer's last bytes).
TEST(UpdatePackage, RefusesWhatIsNoArchiveAndSaysWhy) {
  const Bytes whole = make_package(app_files("0.1.26"));
  // Keeps the first size bytes. A gzip stream ends in an eight-byte trailer with checksum and
  // length, so cutting eight leaves the compressed data whole and takes just the means to verify
  // it.
  const auto cut = [&](std::size_t size) { return Bytes(whole.begin(), whole.begin() + size); };
  struct Case {
    const char* what;
    Bytes package;
  };
  const Case cases[] = {
      {"no archive at all", {'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'r'}},
      {"half an archive", cut(whole.size() / 2)},
      {"the trailer's last byte lost", cut(whole.size() - 1)},
      {"the whole trailer lost", cut(whole.size() - 8)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto unpacked = unpack_package(c.package, dir.path());
    ASSERT_FALSE(unpacked) << c.what;
    EXPECT_TRUE(unpacked.error().starts_with("the update package ")) << c.what << ": " << unpacked.error();
    // A message that ends in a colon and a space would have an empty reason behind it.
    EXPECT_FALSE(unpacked.error().ends_with(": ")) << c.what << ": " << unpacked.error();
  }
}

TEST(UpdatePackage, ACheckRefusesAnIncompleteOrMislabelledCopy) {
  struct Case {
    const char* what;
    std::vector<PackageFile> files;
  };
  auto without_program = app_files("0.1.26");
  // app_files lists the manifest at index 0 and the program at index 1; these edits depend on that
  // order.
  without_program.erase(without_program.begin() + 1);
  auto not_runnable = app_files("0.1.26");
  not_runnable[1].mode = 0644;
  auto other_package = app_files("0.1.26");
  other_package[0].content = R"({"package":"something-else","version":"0.1.26"})";
  const Case cases[] = {
      {"another version than announced", app_files("0.1.27")},
      {"no program", without_program},
      {"a program that cannot be run", not_runnable},
      {"another package", other_package},
      {"no install.json", {{"zelvo-control-center", "#!/bin/sh\n", 0755}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Unpacking has to succeed here, so that the refusal below comes from check_unpacked.
    ASSERT_TRUE(unpack_package(make_package(c.files), dir.path())) << c.what;
    EXPECT_FALSE(check_unpacked(dir.path(), "0.1.26")) << c.what;
  }
}

}  // namespace
}  // namespace zelvo::updater
