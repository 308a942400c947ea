/*
 * Checks where the application data directory and the resource folder are looked for. The data
 * directory tests pass a made-up environment through env_of(), so the real variables play no part,
 * while the resource test works on a temporary directory on disk.
 */
#include "platform/paths/paths.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"

namespace zp = zelvo::platform::paths;

namespace {

zp::EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lookup owns its copy of the variables, so it stays valid after env_of() returns.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    // A variable set to "" comes back as an empty string, not as nullopt, which keeps the empty
    // XDG_DATA_HOME case distinct from the unset one.
    return it->second;
  };
}

}  // namespace

TEST(AppDataDir, FollowsXdgDataHomeOnlyWhenAbsolute) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/com.zelvo.controlcenter"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.zelvo.controlcenter"},
      {{{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.zelvo.controlcenter"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.zelvo.controlcenter"},
  };
  for (const auto& c : cases) {
    auto dir = zp::app_data_dir(env_of(c.env));
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

TEST(AppDataDir, WithoutHomeFallsBackToTheAccountRecordOrFails) {
  auto dir = zp::app_data_dir(env_of({}));
  // Either the account has a home directory or the failure is a value, never a throw.
  if (dir) {
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_EQ(dir->filename(), "com.zelvo.controlcenter");
  } else {
    EXPECT_NE(dir.error().find("application data directory"), std::string::npos);
  }
}

TEST(ResourceDir, IsTheResourcesFolderBesideTheExecutable) {
  zelvo::testing::TempDir dir;
  const auto exe = dir.path() / "bin" / "app";
  // The folder does not exist yet, so the lookup must fail. The file "app" is never created; only
  // its parent directory matters.
  EXPECT_FALSE(zp::resource_dir_beside(exe));
  std::filesystem::create_directories(dir.path() / "bin" / "resources");
  auto found = zp::resource_dir_beside(exe);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir.path() / "bin" / "resources");
  EXPECT_TRUE(zp::executable_path());
}
