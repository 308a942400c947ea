/*
 * Checks how find_asset turns a request into a body and a content type, using both the front end
 * embedded in the program and small tables made for the tests. For the embedded one, the page
 * itself is the source of truth: its script and link tags are read with regular expressions and
 * each URL found is looked up again, so a page and a table that do not belong together fail. The
 * remaining tests cover the order of the table, the accepted forms of a request path, damaged data
 * and the choice of type by extension.
 */
#include "platform/assets/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "platform/assets/content_type.hpp"
#include "platform/assets/fixture_assets.hpp"

namespace zelvo::platform::assets {
namespace {

std::string body_text(const ServedAsset& asset) { return std::string(as_text(asset.body)); }

struct Reference {
  std::string tag;  // "<script ...>" as written, for failure messages
  std::string url;
  std::string expected_type;  // empty: any
};

// Every script and stylesheet (and icon) index.html loads, with the type it must
// be served as.
std::vector<Reference> references_in(const std::string& html) {
  // A closing </script> does not match, since the name must follow the "<" directly. The match
  // runs to the first ">", across line breaks if need be.
  static const std::regex tag_re(R"re(<(script|link)\b[^>]*>)re", std::regex::icase);
  static const std::regex src_re(R"re(\b(?:src|href)\s*=\s*"([^"]*)")re", std::regex::icase);
  static const std::regex rel_re(R"re(\brel\s*=\s*"([^"]*)")re", std::regex::icase);
  std::vector<Reference> out;
  for (std::sregex_iterator it(html.begin(), html.end(), tag_re), end; it != end; ++it) {
    // Attributes are searched in this one tag, so a rel is never paired with the href of another.
    // The copy needs a name because the smatch objects below point into it.
    const std::string tag = it->str();
    std::smatch src;
    // An inline script has no src and loads nothing, so there is nothing to look up.
    if (!std::regex_search(tag, src, src_re)) continue;
    std::smatch rel;
    const std::string relation = std::regex_search(tag, rel, rel_re) ? rel[1].str() : "";
    std::string type;
    // A modulepreload link fetches a script ahead of its use, so it needs the script type. Other
    // relations, such as an icon, keep the empty type and are judged by their extension later.
    if ((*it)[1] == "script" || relation == "modulepreload") {
      type = "text/javascript; charset=utf-8";
    } else if (relation == "stylesheet") {
      type = "text/css; charset=utf-8";
    }
    out.push_back({tag, src[1].str(), type});
  }
  return out;
}

TEST(EmbeddedFrontEnd, ServesIndexAndEverythingItLoads) {
  const auto index = find_asset("/index.html");
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const std::string html = body_text(*index);
  ASSERT_NE(html.find("<html"), std::string::npos) << html;

  const auto refs = references_in(html);
  // Without a built front end the page need not load a script. With one, this keeps the loop below
  // from passing merely because no tag was found.
  if (ZELVO_WEB_BUILT) {
    EXPECT_TRUE(std::ranges::any_of(refs, [](const Reference& r) { return r.tag.starts_with("<script"); }))
        << "the built page loads no script:\n"
        << html;
  }
  for (const Reference& ref : refs) {
    SCOPED_TRACE(ref.tag);
    // Root-relative or absolute URLs would not resolve under the app's own
    // URI scheme the way the build laid the files out.
    ASSERT_TRUE(ref.url.starts_with("./")) << "not relative to the page: " << ref.url;
    // Drops only the dot: "./assets/a.js" becomes "/assets/a.js", the form that table paths have.
    const std::string path = ref.url.substr(1);
    const auto served = find_asset(path);
    ASSERT_TRUE(served) << served.error();
    EXPECT_FALSE(served->body.empty());
    EXPECT_EQ(served->content_type, ref.expected_type.empty() ? content_type_for(path) : ref.expected_type);
  }
}

TEST(EmbeddedFrontEnd, TableIsSortedWithoutDuplicates) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  // Looks for a neighbouring pair whose left path is greater than or equal to the right one.
  // Finding none means strictly ascending order, which rules out duplicates too: "/a", "/b", "/b"
  // would stop at the second pair.
  EXPECT_TRUE(std::ranges::adjacent_find(table, std::ranges::greater_equal{}, &EmbeddedAsset::path) ==
              table.end());
}

TEST(FindAsset, RequestPathsAndTheFileTheyName) {
  struct Case {
    std::string_view request;
    std::string_view expected;  // table path, or empty when the lookup must fail
  };
  // The path ends at the first "?" or "#", and an empty rest or "/" means the index, so
  // "?/index.html" is cut to nothing and still finds the page. Beyond a missing leading slash
  // nothing is repaired: letter case, a doubled slash and a trailing slash all count, and a
  // directory has no index of its own.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/?launch=1", "/index.html"},
      {"/#devices", "/index.html"},
      {"/index.html?v=3#top", "/index.html"},
      {"nested/deep/data.json", "/nested/deep/data.json"},
      {"/nested/deep/data.json#x?y", "/nested/deep/data.json"},
      {"/pixel.png?", "/pixel.png"},
      {"/missing.js", ""},
      {"/INDEX.HTML", ""},
      {"/index.html/", ""},
      {"//index.html", ""},
      {"/nested", ""},
      {"/nested/", ""},
      {"?/index.html", "/index.html"},
  };
  // A fixed table keeps these cases independent of what the front-end build produced.
  const auto table = testing::fixture_assets();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("request \"") + std::string(c.request) + "\"");
    const auto served = find_asset(table, c.request);
    if (c.expected.empty()) {
      ASSERT_FALSE(served);
      EXPECT_NE(served.error().find("no embedded asset"), std::string::npos) << served.error();
      continue;
    }
    ASSERT_TRUE(served) << served.error();
    // The expected size and type come from the table entry itself; the check for end() must
    // precede the dereferences below.
    const auto entry = std::ranges::find(table, c.expected, &EmbeddedAsset::path);
    ASSERT_NE(entry, table.end());
    EXPECT_EQ(served->body.size(), entry->size);
    EXPECT_EQ(served->content_type, entry->content_type);
  }
}

TEST(FindAsset, CorruptEntryIsAnErrorNotGarbage) {
  // The bytes spell "not zlib" and are no valid stream: the low half of the first one, 0x6e, is
  // 14, where a zlib header has 8 for deflate.
  static const unsigned char blob[] = {'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
  const EmbeddedAsset bad[] = {
      {"/index.html", "text/html; charset=utf-8", blob, 0, sizeof blob, 100},
  };
  // The request is "/", yet the error must name "/index.html", so the message has to use the
  // resolved path.
  const auto served = find_asset(bad, "/");
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().find("/index.html"), std::string::npos) << served.error();
}

TEST(ContentType, ByExtension) {
  struct Case {
    std::string_view path, type;
  };
  // Only the last extension of the last path part counts, in any letter case and as a whole:
  // "Prop.PNG" is a PNG, while ".tar.gz" goes by "gz", "html5" is not "html", and the dot in
  // "/assets.js/readme" belongs to a directory. A name that is nothing but ".html" has no
  // extension. Whatever is not recognised gets the general binary type.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-BdF3x_9a.js", "text/javascript; charset=utf-8"},
      {"/assets/index-BdF3x_9a.css", "text/css; charset=utf-8"},
      {"/manifest.json", "application/json; charset=utf-8"},
      {"/zelvo-icon.svg", "image/svg+xml"},
      {"/images/Prop.PNG", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/wasm/decoder.wasm", "application/wasm"},
      {"/sounds/chime.mp3", "audio/mpeg"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/.html", "application/octet-stream"},
      {"/assets.js/readme", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/page.html5", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace zelvo::platform::assets
