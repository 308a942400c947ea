#pragma once

#include <string_view>

namespace zelvo::platform::shell {

// The page-side half of the command bridge (bridge.js): injected at document start
// into the top frame of every page the shell serves, before the page's own scripts.
// It defines the global object the front end talks to (docs/page-bridge.md).
std::string_view page_bridge_script();

}  // namespace zelvo::platform::shell
