// The embedding tool, end to end: the fixture directory went through it at build
// time (see CMakeLists.txt); the failure cases run it here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <unistd.h>

#include "platform/assets/assets.hpp"
#include "platform/assets/fixture_assets.hpp"

namespace zelvo::platform::assets {
namespace {

namespace fs = std::filesystem;

// Reads the tree under root into a map from table-style path to content. The path relative to root
// gets a leading slash and forward slashes, so root/nested/empty becomes "/nested/empty", the form
// the table is searched by. Directories are skipped, and an empty file still gets an entry with an
// empty string.
std::map<std::string, std::string> files_on_disk(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out["/" + entry.path().lexically_relative(root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// The reference points into the storage behind the span, not into the local span, so it stays
// usable after this returns. A missing path throws, which gtest reports as a failure of the
// calling test.
const EmbeddedAsset& entry_at(std::string_view path) {
  const auto table = testing::fixture_assets();
  const auto it = std::ranges::find(table, path, &EmbeddedAsset::path);
  if (it == table.end()) throw std::runtime_error("fixture table lacks " + std::string(path));
  return *it;
}

TEST(EmbedTool, TableHoldsEveryFixtureFileByteForByte) {
  const auto on_disk = files_on_disk(ZELVO_ASSET_FIXTURE_DIR);
  // The fixture must keep what these checks rely on: a nested file, an empty
  // file and two identical ones.
  ASSERT_TRUE(on_disk.contains("/nested/deep/data.json"));
  ASSERT_TRUE(on_disk.contains("/nested/empty"));
  ASSERT_EQ(on_disk.at("/logo.svg"), on_disk.at("/copies/logo.svg"));

  const auto table = testing::fixture_assets();
  // Equal counts matter because the loop only walks the disk side: with each disk path found and
  // no more table entries than files, the table can hold nothing extra.
  ASSERT_EQ(table.size(), on_disk.size());
  for (const auto& [path, content] : on_disk) {
    SCOPED_TRACE(path);
    EXPECT_EQ(entry_at(path).size, content.size());
    const auto served = find_asset(table, path);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(as_text(served->body), content);
  }
}

TEST(EmbedTool, IdenticalFilesShareOneCopyAndEachServesWhole) {
  const EmbeddedAsset& first = entry_at("/logo.svg");
  const EmbeddedAsset& second = entry_at("/copies/logo.svg");
  EXPECT_EQ(first.offset, second.offset);
  EXPECT_EQ(first.compressed_size, second.compressed_size);

  const auto table = testing::fixture_assets();
  const auto a = find_asset(table, "/logo.svg");
  const auto b = find_asset(table, "/copies/logo.svg");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body.size(), first.size);
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(b->content_type, "image/svg+xml");

  // Distinct contents never overlap in the blob.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // Half-open ranges: [0,10), [0,10), [10,14) become [0,10), [10,14) once sorted and stripped of
  // shared copies, and 10 <= 10 passes. After sorting, comparing neighbours is enough.
  for (const EmbeddedAsset& e : table) spans.emplace_back(e.offset, e.offset + e.compressed_size);
  std::ranges::sort(spans);
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

TEST(EmbedTool, RefusesWhatItCannotEmbed) {
  // The process id keeps test processes running at the same time out of each other's directory;
  // the remove_all clears what an earlier run with the same id may have left.
  const fs::path scratch = fs::path(::testing::TempDir()) / ("zelvo-embed-tool-test-" + std::to_string(getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "empty-dir");
  fs::create_directories(scratch / "site");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the tool runs.
  std::ofstream(scratch / "site" / "index.html") << "<!doctype html>";

  struct Case {
    std::string name;
    std::string args;
  };
  const Case cases[] = {
      {"missing directory", (scratch / "no-such-dir").string()},
      {"empty directory", (scratch / "empty-dir").string()},
      {"bad function name", (scratch / "site").string() + " --function 'zelvo::1bad'"},
      {"missing output arguments", (scratch / "site").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path blob = scratch / "out.bin";
    const fs::path source = scratch / "out.cpp";
    std::string command = std::string("'") + ZELVO_EMBED_TOOL + "' " + c.args;
    // This case is picked out by its name: with the two outputs added it would be the valid call
    // below and succeed.
    if (c.name != "missing output arguments") command += " '" + blob.string() + "' '" + source.string() + "'";
    command += " 2>/dev/null";
    const int status = std::system(command.c_str());
    EXPECT_NE(status, 0);
    // A refusal must leave no output behind. The paths are shared by the cases, so a file left by
    // one would also fail those after it.
    EXPECT_FALSE(fs::exists(blob));
    EXPECT_FALSE(fs::exists(source));
  }

  // And the same call on a real directory succeeds, so the cases above fail for
  // the reason they name.
  const std::string ok = std::string("'") + ZELVO_EMBED_TOOL + "' '" + (scratch / "site").string() + "' '" +
                         (scratch / "out.bin").string() + "' '" + (scratch / "out.cpp").string() + "' >/dev/null";
  EXPECT_EQ(std::system(ok.c_str()), 0);
  EXPECT_TRUE(fs::exists(scratch / "out.bin"));
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace zelvo::platform::assets
