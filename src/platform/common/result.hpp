#pragma once

#include <expected>
#include <string>

namespace zelvo {

// Every fallible operation answers a value or a human-readable message text.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace zelvo
