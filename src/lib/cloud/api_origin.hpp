#pragma once

#include <string>
#include <string_view>

namespace zelvo::lib::cloud {

inline constexpr std::string_view kDefaultApiOrigin = "https://api.zelvo.example";

// The account API's origin (scheme, host, optional port; no trailing slash):
// the setting ZELVO_API_ORIGIN, else kDefaultApiOrigin. It also serves the
// adoption API under "/v1" and the firmware catalogue.
std::string api_origin();

}  // namespace zelvo::lib::cloud
