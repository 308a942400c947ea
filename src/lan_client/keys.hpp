#pragma once

// The LAN key's text form: 32 bytes as canonical padded standard base64.

#include <string_view>

#include "platform/common/result.hpp"
#include "platform/crypto/types.hpp"

namespace zelvo::lan_client {

using Key = platform::crypto::Key32;

// `text` without the white space at both ends: ASCII blanks and controls
// (tab, line feed, vertical tab, form feed, carriage return, space) and the
// Unicode white-space characters written in UTF-8 (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view text);

// The key of a `keyB64` argument: trimmed, canonical padded base64, exactly 32 bytes.
// Fails with "bad LAN key base64: {decoder's fault}" or "LAN key must be exactly 32 bytes".
Result<Key> decode_key(std::string_view text);

}  // namespace zelvo::lan_client
