#pragma once

#include <string>
#include <string_view>

namespace zelvo::platform::encoding {

// Keeps only the unreserved characters A-Z a-z 0-9 - . _ ~ and writes every other
// byte, each byte of a UTF-8 sequence on its own, as %XX with uppercase hex. Safe
// for a path segment as well as a query component ('+', '/', ' ' all escaped).
std::string percent_encode(std::string_view text);

}  // namespace zelvo::platform::encoding
