// Build-time tool: embeds a directory (the front end's build output) into the
// executable as a compressed blob plus a generated C++ table.
//
//   zelvo_embed_assets <dir> <blob out> <source out> [--function <qualified name>]

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets/embed_generator.hpp"

namespace fs = std::filesystem;
namespace assets = zelvo::platform::assets;

int main(int argc, char** argv) {
  std::vector<std::string_view> positional;
  assets::EmbedOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--function" && i + 1 < argc) {
      options.function_name = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) {
    std::fprintf(stderr, "usage: %s <dir> <blob out> <source out> [--function <qualified name>]\n", argv[0]);
    return 2;
  }
  const fs::path root = positional[0];
  const fs::path blob_out = fs::absolute(positional[1]);
  const fs::path source_out = positional[2];
  options.blob_path = blob_out;

  const auto embedding = assets::build_embedding(root, options);
  if (!embedding) {
    std::fprintf(stderr, "[assets] %s\n", embedding.error().c_str());
    return 1;
  }
  if (const auto written = assets::write_embedding(*embedding, blob_out, source_out); !written) {
    std::fprintf(stderr, "[assets] %s\n", written.error().c_str());
    return 1;
  }
  std::printf("[assets] embedded %zu files from %s: %zu bytes, %zu compressed\n", embedding->file_count,
              root.string().c_str(), embedding->total_size, embedding->blob.size());
  return 0;
}
