#pragma once

#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::encoding {

// Standard alphabet (A-Z a-z 0-9 + /), padded with '=' to a multiple of 4.
std::string base64_encode(ByteView bytes);

// Accepts only the canonical text base64_encode produces: a length that is a
// multiple of 4, '=' only at the end and only as much as needed, no whitespace or
// other characters, and zero bits in the unused low end of the last character.
// So decode(x) succeeding implies encode(decode(x)) == x.
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(ByteView bytes);

// The canonical counterpart of base64url_encode: no '=', no length of the form
// 4n + 1, zero unused trailing bits.
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace zelvo::platform::encoding
