#include "updater/install.hpp"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/update_feed.hpp"

namespace zelvo::updater {
namespace {

namespace fs = std::filesystem;
using testing::app_files;
using testing::make_package;
using testing::TempDir;

std::string manifest_version(const fs::path& dir) {
  auto manifest = read_manifest(dir);
  return manifest ? manifest->version : "<none>";
}

// Which folders stand beside the install (by name), the install itself aside.
std::vector<std::string> beside(const fs::path& install) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install.parent_path())) {
    if (entry.path() != install) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct InstallTest : ::testing::Test {
  InstallTest() {
    install = root.path() / "zelvo-control-center";
    testing::write_install(install, app_files("0.1.25"));
    package = make_package(app_files("0.1.26"));
  }
  InstalledCopy copy() { return *locate_installed_copy(install / "zelvo-control-center"); }

  TempDir root;
  fs::path install;
  Bytes package;
};

// A file system without an exchange rename: the old copy steps aside, the new
// one takes its place. Each way the renames can fail leaves a copy at the
// install's place, or an error that says where the old one went.
TEST_F(InstallTest, TwoRenameSwapKeepsOrNamesTheOldCopy) {
  struct Case {
    const char* name;
    int fail_from;  // the rename (1: aside, 2: update in, 3: back) that fails, and all after it; 0: none
    const char* version_left;  // at the install's place afterwards; "<none>" when nothing stands there
    const char* error_part;    // empty: success
  };
  const Case cases[] = {
      {"both renames work", 0, "0.1.26", ""},
      {"the old copy cannot step aside", 1, "0.1.25", "cannot put the update in place of "},
      {"the update cannot take its place", 2, "0.1.25", "cannot put the update in place of "},
      {"nor can the old copy come back", 2 | 0x100, "<none>",
       "; the installed copy could not be moved back and now stands at "},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    install = scratch.path() / "zelvo-control-center";
    testing::write_install(install, app_files("0.1.25"));
    int renames_done = 0;
    FolderRenames renames;
    renames.exchange = [](const fs::path&, const fs::path&) {
      errno = EINVAL;
      return -1;
    };
    const int first_failing = c.fail_from & 0xFF;
    const bool back_fails = (c.fail_from & 0x100) != 0;
    renames.rename = [&](const fs::path& from, const fs::path& to) {
      ++renames_done;
      const bool is_back = renames_done == 3;
      if ((first_failing != 0 && renames_done == first_failing) || (is_back && back_fails)) {
        errno = EXDEV;
        return -1;
      }
      return FolderRenames::system_rename(from, to);
    };
    auto result = replace_installed_copy(copy(), package, "0.1.26", renames);
    EXPECT_EQ(manifest_version(install), c.version_left) << c.name;
    if (std::string_view(c.error_part).empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
      EXPECT_TRUE(beside(install).empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
    if (back_fails) {
      // The error names the folder that holds the old copy now.
      const auto names = beside(install);
      ASSERT_EQ(names.size(), 1u) << c.name;
      EXPECT_NE(result.error().find((scratch.path() / names[0]).string()), std::string::npos) << result.error();
      EXPECT_EQ(manifest_version(scratch.path() / names[0]), "0.1.25");
    } else {
      EXPECT_TRUE(beside(install).empty()) << c.name;
    }
  }
}

TEST_F(InstallTest, LeftoversOfAnInterruptedInstallGoAtTheNextStart) {
  const fs::path stale_update = root.path() / ".zelvo-control-center.update-Ab12Cd";
  const fs::path stale_old = root.path() / ".zelvo-control-center.old-Ef34Gh";
  const fs::path busy = root.path() / ".zelvo-control-center.update-InUse1";
  const fs::path unrelated = root.path() / ".other-app.update-Zz99Yy";
  const fs::path user_folder = root.path() / "zelvo-control-center.old-notes";
  for (const auto& dir : {stale_update, stale_old, busy, unrelated, user_folder}) {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "file") << "x";
  }
  // An install in progress elsewhere holds its staging folder.
  const int held = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto removed = remove_leftovers(copy());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{stale_old, stale_update}));
  EXPECT_FALSE(fs::exists(stale_update));
  EXPECT_FALSE(fs::exists(stale_old));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(user_folder));
  EXPECT_EQ(manifest_version(install), "0.1.25");
  ::close(held);
}

}  // namespace
}  // namespace zelvo::updater
