#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::assets {

// One file of the front end, stored deflated (zlib format) inside a blob that
// the embedding tool links into the executable.
struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index-XXXX.js"
  std::string_view content_type;  // as the web view is to be told
  const unsigned char* blob;      // start of the blob holding the compressed bytes
  std::size_t offset;             // of the compressed bytes in the blob
  std::size_t compressed_size;
  std::size_t size;               // once inflated
};

// A file ready to hand to the web view. content_type points into the table.
struct ServedAsset {
  Bytes body;
  std::string_view content_type;
};

// The front end's files, sorted by path. Defined by the source the embedding tool
// generates: link zelvo_web_assets.
std::span<const EmbeddedAsset> embedded_assets();

// Looks a request path up in the embedded front end and inflates it. Defined in
// zelvo_web_assets beside the table, so a program that calls only this still
// pulls the table in whatever order the archives are linked.
Result<ServedAsset> find_asset(std::string_view request_path);

// The same lookup in any table. request_path is the URI's path, already
// percent-decoded; it may carry a query string or fragment (ignored) and may lack
// the leading '/'; "/" and "" mean "/index.html". An unknown path is an error.
Result<ServedAsset> find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

}  // namespace zelvo::platform::assets
