#include "platform/assets/assets.hpp"

#include <algorithm>
#include <string>

#include <zlib.h>

namespace zelvo::platform::assets {

namespace {

// The table path a request names: the web view hands over the URI's path, which
// may still carry "?v=…" or "#…" from a link in the page.
std::string table_path(std::string_view request_path) {
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.empty() || request_path == "/") return "/index.html";
  std::string path;
  if (request_path.front() != '/') path.push_back('/');
  path.append(request_path);
  return path;
}

Result<Bytes> inflate_asset(const EmbeddedAsset& asset) {
  Bytes body(asset.size);
  uLongf inflated = static_cast<uLongf>(body.size());
  uLong consumed = static_cast<uLong>(asset.compressed_size);
  const int rc = uncompress2(body.data(), &inflated, asset.blob + asset.offset, &consumed);
  if (rc != Z_OK || inflated != asset.size || consumed != asset.compressed_size) {
    return fail("embedded asset " + std::string(asset.path) + " does not inflate to its recorded size");
  }
  return body;
}

}  // namespace

Result<ServedAsset> find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  const std::string path = table_path(request_path);
  const auto it = std::ranges::find(table, std::string_view(path), &EmbeddedAsset::path);
  if (it == table.end()) return fail("no embedded asset at " + path);
  auto body = inflate_asset(*it);
  if (!body) return std::unexpected(std::move(body.error()));
  return ServedAsset{std::move(*body), it->content_type};
}

}  // namespace zelvo::platform::assets
