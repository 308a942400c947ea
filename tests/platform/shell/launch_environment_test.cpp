/*
 * Sets variables in the test's own environment, withholds some of them from a launch context and
 * reads back what a program started through that context would get. The process environment must
 * come out unchanged.
 */
#include "platform/shell/launch_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zs = zelvo::platform::shell;

namespace {

std::vector<std::string> launched_environment(GAppLaunchContext* context) {
  std::vector<std::string> out;
  gchar** env = g_app_launch_context_get_environment(context);
  for (gchar** at = env; at != nullptr && *at != nullptr; ++at) out.emplace_back(*at);
  g_strfreev(env);
  return out;
}

bool has_variable(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env) {
    // The "=" makes the whole name match; without it a variable whose name merely begins with this
    // one would count.
    if (entry.starts_with(name + "=")) return true;
  }
  return false;
}

}  // namespace

TEST(LaunchEnvironment, WithheldVariablesDoNotReachTheLaunchedProgram) {
  ::setenv("ZELVO_T_SOUND_KEY", "secret", 1);
  ::setenv("ZELVO_T_FROM_FILE", "https://elsewhere.example", 1);
  ::setenv("ZELVO_T_SESSION", "kept", 1);
  GAppLaunchContext* context = g_app_launch_context_new();

  // The last name is never set, so withholding an absent variable has to be harmless.
  const std::vector<std::string> withheld = {"ZELVO_T_SOUND_KEY", "ZELVO_T_FROM_FILE", "ZELVO_T_NEVER_SET"};
  zs::withhold_from_launched(context, withheld);
  const auto env = launched_environment(context);

  EXPECT_FALSE(has_variable(env, "ZELVO_T_SOUND_KEY"));
  EXPECT_FALSE(has_variable(env, "ZELVO_T_FROM_FILE"));
  EXPECT_TRUE(has_variable(env, "ZELVO_T_SESSION"));
  // The application's own environment is left as it was.
  EXPECT_STREQ(std::getenv("ZELVO_T_SOUND_KEY"), "secret");
  g_object_unref(context);
  // The environment belongs to the whole process, so later tests would otherwise see these
  // variables.
  for (const char* name : {"ZELVO_T_SOUND_KEY", "ZELVO_T_FROM_FILE", "ZELVO_T_SESSION"}) ::unsetenv(name);
}
