#pragma once

// The pieces of a command text ("NAME", "NAME:arguments") that routing and the
// request bodies agree on. Texts are UTF-8; nothing here allocates beyond the
// upper-cased name.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::v1_transport {

// `text` without Unicode white space (the White_Space property: tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) at either end. Bytes that are not valid UTF-8 are kept.
std::string_view trim_white_space(std::string_view text);

// The length of the run of that white space `text` begins with.
std::size_t leading_white_space(std::string_view text);

// The text before the first ":" (all of it without one), trimmed, with the ASCII
// letters a to z upper-cased and every other character unchanged.
std::string command_name(std::string_view text);

// Whether the code point has the Unicode Alphabetic property (letters of every
// script, letter numbers such as Roman numerals, and the combining marks that
// are part of letters).
bool is_alphabetic(char32_t code_point);

// `text` without its leading run of alphabetic characters and "-": "output-3"
// and "OUT3" both give "3". Stops at the first byte that is not valid UTF-8.
std::string_view strip_leading_letters(std::string_view text);

}  // namespace zelvo::v1_transport
