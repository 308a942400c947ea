#pragma once

// The core of the build-time tool that embeds the front end's build output.

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::assets {

struct EmbedOptions {
  // Fully qualified name of the function the generated source defines, returning
  // std::span<const EmbeddedAsset>.
  std::string function_name = "zelvo::platform::assets::embedded_assets";
  // Where the blob will be when the generated source is assembled.
  std::filesystem::path blob_path;
};

struct Embedding {
  Bytes blob;          // every distinct file content, deflated, back to back
  std::string source;  // the table, pulling the blob in with .incbin
  std::size_t file_count = 0;
  std::size_t total_size = 0;  // of the files as they are on disk
};

// Every regular file under root, by its path relative to root ("/assets/x.js"),
// sorted. Files with identical content share one copy of the compressed bytes.
// An empty or missing directory is an error: embedding nothing is never meant.
Result<Embedding> build_embedding(const std::filesystem::path& root, const EmbedOptions& options);

// Writes both outputs, each through a temporary file renamed into place, so a
// failed run never leaves a half-written output that looks up to date.
Status write_embedding(const Embedding& embedding, const std::filesystem::path& blob_out,
                       const std::filesystem::path& source_out);

}  // namespace zelvo::platform::assets
