/*
 * Checks that percent_encode keeps the unreserved characters and writes other bytes as % and two
 * upper-case hex digits.
 */
#include "platform/encoding/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::platform::encoding {
namespace {

TEST(PercentEncode, EscapesAllButTheUnreservedCharacters) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // A space gives %20, not '+'. The text with the NUL needs its length of 3, or it would end
  // before its first byte.
  const Case cases[] = {
      {"", ""},
      {"ABCXYZabcxyz0189-._~", "ABCXYZabcxyz0189-._~"},
      {" ", "%20"},
      {"/", "%2F"},
      {"+", "%2B"},
      {"%", "%25"},
      {"~", "~"},
      {"\xC3\xA9", "%C3%A9"},  // é, one escape per UTF-8 byte
      {"a b/c?d=e&f", "a%20b%2Fc%3Fd%3De%26f"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"Sound #1 (final).wav", "Sound%20%231%20%28final%29.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.encoded) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace zelvo::platform::encoding
