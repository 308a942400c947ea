/*
 * Tests the check for well-formed UTF-8 and the conversion that puts a replacement character where
 * bytes are malformed.
 */
#include "platform/encoding/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::platform::encoding {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view R = "\xEF\xBF\xBD";

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Several rows sit on the edge of a range: F4 8F BF BF is the last code point and F4 90 80 80
  // the one after it, while E0 9F BF spells U+07FF, which fits in two bytes.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x8E\x83", true},  // é … 🎃
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xE0\x9F\xBF", false},                         // overlong three-byte form
      {"\xED\xA0\x80", false},                         // a surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\x80", false},                                 // stray continuation
      {"\xE2\x80", false},                             // cut short at the end
      {"\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(std::string_view(c.text)), c.valid) << testing::PrintToString(c.text);
  }
}

// F1 80 80, E1 80 and C2 are each cut short and count once; the lone 80, then 80 and BF, count one
// by one.
TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  // The example Unicode gives for the recommended substitution.
  EXPECT_EQ(utf8_lossy(std::string_view("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64")),
            "a" + std::string(R) + std::string(R) + std::string(R) + "b" + std::string(R) + "c" + std::string(R) +
                std::string(R) + "d");
  EXPECT_EQ(utf8_lossy(std::string_view("ok \xC3\xA9")), "ok \xC3\xA9");
  // A0 may not follow ED, so the three bytes do not belong together and each is replaced.
  EXPECT_EQ(utf8_lossy(std::string_view("\xED\xA0\x80")), std::string(R) + std::string(R) + std::string(R));
  EXPECT_EQ(utf8_lossy(std::string_view("end \xE2\x80")), "end " + std::string(R));
}

}  // namespace
}  // namespace zelvo::platform::encoding
