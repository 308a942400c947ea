#pragma once

#include <string>

#include "platform/common/result.hpp"

namespace zelvo::platform::encoding {

// A random (version 4, RFC 4122 variant) UUID as lowercase 8-4-4-4-12 text.
// Fails only if the system's secure random source does.
Result<std::string> uuid_v4();

}  // namespace zelvo::platform::encoding
