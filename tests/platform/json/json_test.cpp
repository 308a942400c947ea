/*
 * Checks the JSON writers and readers by comparing exact text. The dump tests build values in
 * memory and compare insertion order, sorted order, indented layout and the handling of invalid
 * bytes. The parse tests feed literal or generated text to the readers, which return either a
 * value or an error string, so each result is tested before it is dereferenced or its error is
 * read. The strict readers refuse repeated keys, the outside readers accept them, and all four
 * share one nesting limit.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zj = zelvo::platform::json;

TEST(JsonDump, SortedKeysAtEveryDepthEvenFromARecord) {
  zj::Record r;
  r["zeta"] = 1;
  r["alpha"] = zj::Record{{"y", true}, {"b", nullptr}};
  // The objects inside this array are out of order too, so sorting has to pass through arrays and
  // not just from object to object.
  r["mid"] = zj::Record::array({zj::Record{{"k2", 2}, {"k1", 1}}});
  EXPECT_EQ(zj::dump_record(r), R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[{"k2":2,"k1":1}]})");
  EXPECT_EQ(zj::dump_sorted(r), R"({"alpha":{"b":null,"y":true},"mid":[{"k1":1,"k2":2}],"zeta":1})");
}

TEST(JsonDump, PrettyUsesTwoSpacesAndNoFinalLineFeed) {
  zj::Record r{{"b", 1}, {"a", zj::Record::array({1, 2})}};
  EXPECT_EQ(zj::dump_pretty(r), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonDump, KeepsUtf8AndReplacesInvalidBytes) {
  zj::Json j{{"t", "é"}};
  EXPECT_EQ(zj::dump_sorted(j), "{\"t\":\"é\"}");
  // The byte 0xFF never occurs in UTF-8. The dump must still succeed, writing U+FFFD (EF BF BD) in
  // its place.
  zj::Json bad{{"t", std::string("a\xff")}};
  EXPECT_EQ(zj::dump_sorted(bad), "{\"t\":\"a\xEF\xBF\xBD\"}");
}

TEST(JsonParseStrict, AcceptsWellFormedTextAndKeepsOrderInRecords) {
  auto r = zj::parse_strict_record(R"({"b":1,"a":{"x":[{"x":1},{"x":2}]},"c":"x"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(zj::dump_record(*r), R"({"b":1,"a":{"x":[{"x":1},{"x":2}]},"c":"x"})");
  // The same key in sibling objects and at different depths is not a duplicate.
  EXPECT_TRUE(zj::parse_strict(R"({"a":{"a":1},"b":{"a":2}})"));
}

TEST(JsonParseStrict, RefusesDuplicatesAndMalformedText) {
  struct Case {
    const char* text;
    const char* expected_fragment;
  };
  // The third text repeats "k" in the second sibling only, with "z" between, so the check must
  // start afresh for each object and also catch repeats that are not adjacent.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"o":{"k":1,"k":1}})", "duplicate key \"k\""},
      {R"([{"k":1},{"k":1,"z":0,"k":3}])", "duplicate key \"k\""},
      {R"({"a":1} x)", "parse error"},
      {R"({"a":)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = zj::parse_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.expected_fragment), std::string::npos) << c.text << " -> " << r.error();
    EXPECT_FALSE(zj::parse_strict_record(c.text)) << c.text;
  }
}

// A text from outside may nest only so deep: what is done with the value later
// recurses once per level. Objects and arrays count alike, and the limit holds
// for every reader of such texts.
TEST(JsonParseOutside, RefusesNestingPastTheLimit) {
  // A depth of 2 gives [[]].
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    text += "1";
    text += std::string(depth, '}');
    return text;
  };
  // The closers run from the last index back to 0 so that each matches its opener: a depth of 2
  // gives {"k":[]}.
  const auto mixed = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : R"({"k":)";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // The siblings case opens 100,000 arrays in total but is never deeper than 101, the outer array
  // plus 100. It passes only if closing a bracket gives its level back.
  const std::vector<Case> cases = {
      {"arrays at the limit", arrays(zj::kMaxNesting), true},
      {"arrays past it", arrays(zj::kMaxNesting + 1), false},
      {"objects at the limit", objects(zj::kMaxNesting), true},
      {"objects past it", objects(zj::kMaxNesting + 1), false},
      {"mixed past it", mixed(zj::kMaxNesting + 1), false},
      {"100,000 deep", arrays(100'000), false},
      {"many shallow siblings", "[" + [] {
         std::string items;
         for (int i = 0; i < 1000; ++i) items += (i ? "," : "") + std::string(100, '[') + std::string(100, ']');
         return items;
       }() + "]", true},
  };
  for (const auto& c : cases) {
    const auto outside = zj::parse_outside(c.text);
    const auto record = zj::parse_outside_record(c.text);
    const auto strict = zj::parse_strict(c.text);
    const auto strict_record = zj::parse_strict_record(c.text);
    EXPECT_EQ(outside.has_value(), c.reads) << c.name;
    EXPECT_EQ(record.has_value(), c.reads) << c.name;
    EXPECT_EQ(strict.has_value(), c.reads) << c.name;
    EXPECT_EQ(strict_record.has_value(), c.reads) << c.name;
    if (!c.reads) {
      // The message spells out the number, so a change to kMaxNesting must be carried over to
      // these two lines.
      EXPECT_EQ(outside.error(), "nested deeper than 128 levels") << c.name;
      EXPECT_EQ(strict.error(), "nested deeper than 128 levels") << c.name;
    }
  }
  // Otherwise it reads as the library reads any text: a repeated key keeps
  // its last value, malformed text names its fault.
  EXPECT_EQ(*zj::parse_outside(R"( {"a":1,"a":2} )"), (zj::Json{{"a", 2}}));
  ASSERT_FALSE(zj::parse_outside("[1,"));
  EXPECT_NE(zj::parse_outside("[1,").error().find("parse error"), std::string::npos);
}
