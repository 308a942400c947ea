#include "platform/shell/asset_request.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform::shell {
namespace {

TEST(DecodeRequestPath, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* raw;
    const char* decoded;  // nullptr: refused
  };
  // Hex digits count in either case, and an escaped slash becomes a real one. Refused are escapes
  // cut short, non-hex digits and an encoded zero byte; an empty path is valid.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/a%20b.js", "/assets/a b.js"},
      {"/%E2%9C%93.svg", "/\xE2\x9C\x93.svg"},
      {"/%e2%9c%93.svg", "/\xE2\x9C\x93.svg"},
      {"/a%2Fb", "/a/b"},
      {"/100%25", "/100%"},
      {"", ""},
      {"/%", nullptr},
      {"/%2", nullptr},
      {"/%zz", nullptr},
      {"/%00.js", nullptr},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_request_path(c.raw);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(decoded.has_value()) << c.raw;
    } else {
      ASSERT_TRUE(decoded.has_value()) << c.raw;
      EXPECT_EQ(*decoded, c.decoded) << c.raw;
    }
  }
}

TEST(MimeTypeOf, DropsParameters) {
  EXPECT_EQ(mime_type_of("text/html; charset=utf-8"), "text/html");
  // Spaces around the type go as well.
  EXPECT_EQ(mime_type_of(" text/javascript ;charset=utf-8"), "text/javascript");
  EXPECT_EQ(mime_type_of("image/png"), "image/png");
}

TEST(PageUri, OnlyTheAppOriginCounts) {
  EXPECT_EQ(page_uri("index.html"), "app://localhost/index.html");
  // A leading slash is not doubled.
  EXPECT_EQ(page_uri("/index.html"), "app://localhost/index.html");
  EXPECT_TRUE(is_page_uri("app://localhost/assets/index.js"));
  EXPECT_FALSE(is_page_uri("app://localhost.evil/index.html"));
  EXPECT_FALSE(is_page_uri("app://other/index.html"));
  EXPECT_FALSE(is_page_uri("https://localhost/index.html"));
  EXPECT_FALSE(is_page_uri("about:blank"));
}

}  // namespace
}  // namespace zelvo::platform::shell
