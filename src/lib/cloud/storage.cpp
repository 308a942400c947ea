// Storage listings, content-library links and transfers through presigned URLs.

#include <utility>

#include "lib/cloud/commands.hpp"
#include "lib/cloud/records.hpp"
#include "platform/http/client.hpp"
#include "platform/http/messages.hpp"

// g++ 12 matches the inlined coroutine frames' operator delete (asio's own)
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::lib::cloud {
namespace {

namespace http = platform::http;
using http::Method;

// Both upload requests declare this type, whatever the file holds.
constexpr std::string_view kUploadContentType = "audio/mpeg";

// The body of a refused answer as text; one that breaks off counts as unreadable.
std::string refusal_body(const http::Response& response) {
  // For a broken body the result is empty, and the messages built from it end right after the
  // status and its colon.
  return response.body_state == http::BodyState::complete ? http::utf8_lossy(response.body) : std::string();
}

// The transfer itself: the presigned URL grants the upload by itself, so no
// Authorization goes with it.
asio::awaitable<Status> put_object(const http::Client& client, std::string url, Bytes contents) {
  http::Request put;
  put.method = Method::put;
  // The URL is used whole as received, with no origin put in front, unlike the paths given to
  // ApiRequest.
  put.url = std::move(url);
  // The same constant was declared when the URL was requested. A presigned URL can have the
  // content type in its signature, and a different header would then be refused.
  put.headers.push_back({"Content-Type", std::string(kUploadContentType)});
  put.body = std::move(contents);
  // The body matters for a refusal, whose text goes into the error message below.
  put.read_body = http::ReadBody::always;
  auto stored = co_await client.send(std::move(put));
  if (!stored) co_return fail(stored.error());
  if (!stored->success()) {
    co_return fail("Upload failed (HTTP " + http::status_text(stored->status) + "): " + refusal_body(*stored));
  }
  co_return Status{};
}

}  // namespace

Answer cloud_list_files(std::string prefix, std::string access_token, ApiConfig config) {
  // An empty prefix still sends "prefix=" with nothing after it; the parameter is never dropped.
  ApiRequest request{.method = Method::get, .path = "/storage/files?prefix=" + segment(prefix)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  // Picks the array out of the reply object, so the caller gets the list itself without the
  // "files" wrapper.
  co_return answer_with<CloudFilesResponse>(body, [](const CloudFilesResponse& r) { return write_record(r.files); });
}

Answer cloud_get_library_download_url(std::string item_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = "/library/" + segment(item_id) + "/download"};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<LibraryDownloadResponse>(body, [](const LibraryDownloadResponse& r) { return write_record(r.download_url); });
}

Answer cloud_list_library(std::string access_token, std::optional<std::string> item_type, ApiConfig config) {
  std::string path = "/library";
  // Absent and empty differ: no value requests "/library", while an empty text requests
  // "/library?type=".
  if (item_type) path += "?type=" + segment(*item_type);
  ApiRequest request{.method = Method::get, .path = std::move(path)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<LibraryListResponse>(body, [](const LibraryListResponse& r) { return write_record(r.items); });
}

Answer cloud_get_download_url(std::string key, std::string access_token, ApiConfig config) {
  // The key is one query value, so it goes through segment() as a whole, including any slashes in
  // it.
  ApiRequest request{.method = Method::get, .path = "/storage/download-url?key=" + segment(key)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<DownloadUrlResponse>(body, [](const DownloadUrlResponse& r) { return write_record(r.download_url); });
}

Answer cloud_get_upload_url(std::string path, std::string content_type, std::string access_token, ApiConfig config) {
  // The content type is the caller's own here, and the caller also does the transfer.
  // upload_to_storage, by contrast, uses the fixed type for both steps.
  const UploadUrlRequest sent{.path = std::move(path), .content_type = std::move(content_type)};
  ApiRequest request{.method = Method::post, .path = "/storage/upload-url", .json_body = record_body(sent)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<UploadUrlResponse>(body, [](const UploadUrlResponse& r) { return write_record(r.upload_url); });
}

Answer upload_to_storage(std::string s3_key, Bytes contents, std::string access_token, ApiConfig config) {
  // One client serves both requests. put_object takes it by reference, which holds because it is
  // awaited here and finishes before this frame lets go of the client.
  const http::Client client(config.http);

  // s3_key is copied, not moved, because the final answer needs it again.
  const UploadUrlRequest sent{.path = s3_key, .content_type = std::string(kUploadContentType)};
  ApiRequest ask{.method = Method::post, .path = "/storage/upload-url", .json_body = record_body(sent)};
  // Works on the raw response, not through fetch_body, so that a refusal can be reported with its
  // status and body in this command's own words. The token is moved into this call and is not
  // passed to the transfer.
  auto asked = co_await send_request(client, config, std::move(access_token), std::move(ask), http::ReadBody::always);
  if (!asked) co_return fail(asked.error());
  if (!asked->success()) {
    co_return fail("Failed to get upload URL (HTTP " + http::status_text(asked->status) + "): " + refusal_body(*asked));
  }
  // Must precede the parsing: a body that broke off is reported as a decoding error and does not
  // reach read_record.
  if (asked->body_state != http::BodyState::complete) co_return fail(std::string(http::kDecodeError));
  auto target = read_record<UploadUrlResponse>(asked->body);
  if (!target) co_return fail(target.error());

  // Taken before `contents` is moved into the transfer; afterwards the vector could no longer be
  // relied on for its length.
  const std::uint64_t size = contents.size();
  auto stored = co_await put_object(client, std::move(target->upload_url), std::move(contents));
  if (!stored) co_return fail(stored.error());
  // Built from local values, not from a listing, so the size is the number of bytes handed in.
  co_return write_record(CloudFileInfo{.key = std::move(s3_key), .size = size, .last_modified = 0});
}

}  // namespace zelvo::lib::cloud
