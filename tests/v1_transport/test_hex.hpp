#pragma once

#include <string>

#include "platform/common/bytes.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::v1_transport::testing {

// "01 09 00" → bytes; spaces are only for reading.
inline Bytes hex(std::string text) {
  std::erase(text, ' ');
  return platform::encoding::hex_decode(text).value();
}

}  // namespace zelvo::v1_transport::testing
