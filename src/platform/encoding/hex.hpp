#pragma once

#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::encoding {

std::string hex_encode(ByteView bytes);        // lowercase
std::string hex_encode_upper(ByteView bytes);  // uppercase

// Either case, mixed included; refuses an odd length and any non-hex character.
Result<Bytes> hex_decode(std::string_view text);

}  // namespace zelvo::platform::encoding
