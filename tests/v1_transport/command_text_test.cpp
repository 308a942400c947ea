#include "v1_transport/command_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::v1_transport {
namespace {

TEST(TrimWhiteSpace, UnicodeBlanksAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  GET_SYSTEM\r\n", "GET_SYSTEM"},
      {"\t\v\f set_volume: 20 ", "set_volume: 20"},
      {"\u00A0\u2003SET\u3000NAME\u2028\u0085", "SET\u3000NAME"},
      {"\u200BX", "\u200BX"},          // zero-width space is not white space
      {"X\u00A0\xC2", "X\u00A0\xC2"},  // a broken sequence at the end stops the trim
      {" \u00A0 ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(CommandName, BeforeFirstColonTrimmedAsciiUpperCased) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"set_volume: 20", "SET_VOLUME"},
      {"Get_System", "GET_SYSTEM"},
      {" output_on :3:4", "OUTPUT_ON"},
      {"caf\u00E9:1", "CAF\u00E9"},  // only a to z change
      {":20", ""},
      {"  :x", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(command_name(in), out) << in;
}

TEST(StripLeadingLetters, LettersOfAnyScriptAndDashes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"output-3", "3"},      {"OUT3", "3"},
      {"--7", "7"},           {"\u0412\u044B\u0445\u043E\u04345", "5"},  // Cyrillic
      {"\u51FA\u529B2", "2"},                                            // CJK ideographs
      {"\u2167 9", " 9"},    // a Roman numeral is alphabetic, the space is not
      {"\u00B2", "\u00B2"},  // a superscript digit is not
      {"_3", "_3"},           {"3 ", "3 "},
      {"\xFFz3", "\xFFz3"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_leading_letters(in), out) << in;
}

TEST(IsAlphabetic, RangeEdges) {
  EXPECT_TRUE(is_alphabetic(U'A'));
  EXPECT_TRUE(is_alphabetic(U'z'));
  EXPECT_FALSE(is_alphabetic(U'@'));
  EXPECT_FALSE(is_alphabetic(U'['));
  EXPECT_FALSE(is_alphabetic(U'0'));
  EXPECT_TRUE(is_alphabetic(U'\u00AA'));   // a one-code-point range
  EXPECT_FALSE(is_alphabetic(U'\u00D7'));  // the multiplication sign between two ranges
  EXPECT_TRUE(is_alphabetic(U'\u0345'));   // a combining mark that belongs to letters
  EXPECT_TRUE(is_alphabetic(U'\U00031350'));
  EXPECT_FALSE(is_alphabetic(U'\U0010FFFF'));
  EXPECT_FALSE(is_alphabetic(U'\0'));
}

}  // namespace
}  // namespace zelvo::v1_transport
