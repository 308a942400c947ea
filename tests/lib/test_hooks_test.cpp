// Built twice: against the development tree's library (hooks honoured) and from
// the sources with the hooks off, as `make install` and packages build them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "lib/cloud/api_origin.hpp"
#include "lib/settings.hpp"
#include "lib/test_hooks.hpp"

namespace zl = zelvo::lib;

#ifdef ZELVO_TEST_HOOKS_OFF_BUILD
#define HOOKS_SUITE TestHooksInstalledBuild
#else
#define HOOKS_SUITE TestHooks
#endif

TEST(HOOKS_SUITE, EachHookIsHonouredOnlyWhereBuilt) {
  struct Case {
    std::string_view variable;
    std::function<std::optional<std::string>()> read;
  };
  const auto path_text = [](std::optional<std::filesystem::path> p) -> std::optional<std::string> {
    return p ? std::optional(p->string()) : std::nullopt;
  };
  const Case cases[] = {
      {zl::kApiCaFileHook,
       [] {
         auto file = zl::cloud::api_ca_file();
         return file.empty() ? std::nullopt : std::optional(file);
       }},
      {zl::kUpdateCaFileHook, [&] { return path_text(zl::settings::update_ca_file()); }},
      {zl::kUpdatePublicKeyFileHook, [&] { return path_text(zl::settings::update_public_key_file()); }},
      {zl::kDialogScriptHook, [&] { return path_text(zl::settings::dialog_script_file()); }},
      {zl::kOpenerRecordHook, [&] { return path_text(zl::settings::opener_record_file()); }},
  };
  ASSERT_EQ(std::size(cases), zl::kTestHooks.size());
  for (const auto& c : cases) {
    const std::string name(c.variable);
    ::setenv(name.c_str(), "/tmp/planted-by-someone", 1);
    const auto value = c.read();
    if (zl::test_hooks_built()) {
      EXPECT_EQ(value, std::optional<std::string>("/tmp/planted-by-someone")) << name;
    } else {
      EXPECT_EQ(value, std::nullopt) << name;
    }
    ::unsetenv(name.c_str());
  }
}

// No hook, and no variable read by a library, is among the settings a .env
// file may hold.
TEST(HOOKS_SUITE, NoneIsAUserSetting) {
  for (auto hook : zl::kTestHooks) {
    EXPECT_EQ(std::ranges::find(zl::settings::kUserSettings, hook), zl::settings::kUserSettings.end()) << hook;
  }
  for (auto setting : zl::settings::kUserSettings) {
    EXPECT_TRUE(setting.starts_with("ZELVO_") || setting == "ELEVEN_LABS_API_KEY") << setting;
  }
}
