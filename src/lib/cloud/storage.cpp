// Storage listings and content-library links.

#include <utility>

#include "lib/cloud/commands.hpp"
#include "lib/cloud/records.hpp"

namespace zelvo::lib::cloud {

using platform::http::Method;

Answer cloud_list_files(std::string prefix, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = "/storage/files?prefix=" + segment(prefix)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<CloudFilesResponse>(body, [](const CloudFilesResponse& r) { return write_record(r.files); });
}

Answer cloud_get_library_download_url(std::string item_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = "/library/" + segment(item_id) + "/download"};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<LibraryDownloadResponse>(body, [](const LibraryDownloadResponse& r) { return write_record(r.download_url); });
}

}  // namespace zelvo::lib::cloud
