#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace zj = zelvo::platform::json;

TEST(JsonDump, SortedKeysAtEveryDepthEvenFromARecord) {
  zj::Record r;
  r["zeta"] = 1;
  r["alpha"] = zj::Record{{"y", true}, {"b", nullptr}};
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
