/*
 * Unsets each withheld name in the launch context's own environment, leaving this process's
 * variables as they are.
 */
#include "platform/shell/launch_environment.hpp"

namespace zelvo::platform::shell {

void withhold_from_launched(GAppLaunchContext* context, std::span<const std::string> withheld) {
  for (const std::string& name : withheld) g_app_launch_context_unsetenv(context, name.c_str());
}

}  // namespace zelvo::platform::shell
