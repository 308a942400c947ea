#pragma once

// What the programs the shell launches (the desktop's browser) inherit.

#include <gio/gio.h>

#include <span>
#include <string>

namespace zelvo::platform::shell {

// Programs launched through `context` start without the variables `withheld`.
void withhold_from_launched(GAppLaunchContext* context, std::span<const std::string> withheld);

}  // namespace zelvo::platform::shell
