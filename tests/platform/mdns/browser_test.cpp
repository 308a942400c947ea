// What a resolved service answers for its TXT properties, and how a full
// service type splits into the type and domain the daemon browses.

#include <gtest/gtest.h>

#include "platform/mdns/browser.hpp"

namespace zelvo::platform::mdns {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(TxtText, FirstKeyIgnoringAsciiCaseWithItsValueAsText) {
  ResolvedService service;
  service.txt = {
      {"flag", std::nullopt},
      {"TCP", bytes_of("5999")},
      {"tcp", bytes_of("6000")},
      {"bad", Bytes{0x35, 0xff, 0x39}},
      {"overlong", Bytes{0xc0, 0xaf}},
      {"surrogate", Bytes{0xed, 0xa0, 0x80}},
      {"cut", Bytes{0xe2, 0x82}},
      {"umlaut", bytes_of("gr\xc3\xbc\xc3\x9f")},
      {"empty", Bytes{}},
  };
  struct Case {
    const char* key;
    std::optional<std::string> text;
  } cases[] = {
      {"tcp", "5999"},  // the first match in record order, whatever its case
      {"Tcp", "5999"},
      {"flag", ""},        // a key without a value
      {"bad", ""},         // not UTF-8
      {"overlong", ""},    // overlong form
      {"surrogate", ""},   // UTF-16 surrogate
      {"cut", ""},         // sequence cut short
      {"umlaut", "gr\xc3\xbc\xc3\x9f"},
      {"empty", ""},
      {"missing", std::nullopt},
      {"TC", std::nullopt},  // a prefix is not the key
  };
  for (const auto& c : cases) EXPECT_EQ(service.txt_text(c.key), c.text) << c.key;
}

TEST(SplitServiceType, TwoLabelsThenTheDomain) {
  auto full = split_service_type("_zelvo-ctl._udp.local.");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->type, "_zelvo-ctl._udp");
  EXPECT_EQ(full->domain, "local");
  auto no_dot = split_service_type("_http._tcp.example.org");
  ASSERT_TRUE(no_dot);
  EXPECT_EQ(no_dot->domain, "example.org");
  EXPECT_FALSE(split_service_type("_http._tcp."));
  EXPECT_FALSE(split_service_type("_http"));
}

}  // namespace
}  // namespace zelvo::platform::mdns
