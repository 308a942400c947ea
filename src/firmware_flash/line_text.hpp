#pragma once

// Text handling of console lines: bytes from the port decoded as UTF-8 (each
// read on its own, invalid sequences replaced), whitespace trimming, and the
// quoted, escaped form a line is shown in inside an error text.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"

namespace zelvo::firmware_flash {

// UTF-8 with every invalid sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string decode_utf8_lossy(ByteView bytes);

// `text` without leading and trailing Unicode white space. `text` is valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// The first `count` characters (code points) of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t count);

// `text` in double quotes with quote, backslash and control characters escaped
// by a backslash (\t \r \n \0, others as \u{hex}).
std::string quote_escaped(std::string_view text);

}  // namespace zelvo::firmware_flash
