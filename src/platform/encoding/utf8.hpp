#pragma once

// UTF-8 checks shared by every reader of text from a device, a file or a peer.

#include "platform/common/bytes.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::platform::encoding {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes);
bool is_valid_utf8(std::string_view text);

// The length of the well-formed sequence `text` starts with (1 to 4 bytes), or
// 0 when its first byte starts none: a stray continuation byte, an overlong
// form, a surrogate, a sequence cut off, or one above U+10FFFF. `text` is not
// empty.
std::size_t utf8_sequence_length(std::string_view text);

// The bytes as text with each maximal invalid subpart replaced by one U+FFFD,
// the substitution Unicode recommends (and most decoders make).
std::string utf8_lossy(ByteView bytes);
std::string utf8_lossy(std::string_view text);

}  // namespace zelvo::platform::encoding
