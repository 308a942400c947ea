#pragma once

#include "platform/common/bytes.hpp"

namespace zelvo::show_container::detail {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes);

}  // namespace zelvo::show_container::detail
