/*
 * Fetches a file whole into memory and, as a separate step, compares a firmware image with the
 * size and SHA-256 listed for it. Neither function calls the other or writes to disk: the caller
 * passes the downloaded bytes to the check and may save them only once it succeeds.
 */
#include "lib/cloud/downloads.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/http/client.hpp"
#include "platform/http/messages.hpp"

namespace zelvo::lib::cloud {
namespace {

namespace http = platform::http;

// Texts of different length are unequal, so a shortened checksum cannot match. The casts are
// needed because std::tolower is undefined for negative char values.
bool same_hex(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

asio::awaitable<Result<Bytes>> download(std::string url, http::ClientOptions options) {
  const http::Client client(std::move(options));
  http::Request request;
  request.method = http::Method::get;
  request.url = std::move(url);
  request.read_body = http::ReadBody::on_success;
  // A file as large as the link makes slow: no overall limit, only one on silence.
  request.kind = http::RequestKind::download;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(response.error());
  // The status is tested before the body's state, since a refusal's body is not read and the
  // status is what the user needs to see.
  if (!response->success()) co_return fail("Download failed (HTTP " + http::status_text(response->status) + ")");
  if (response->body_state != http::BodyState::complete) co_return fail(std::string(http::kDecodeError));
  co_return std::move(response->body);
}

Status check_firmware_image(ByteView image, const std::optional<std::string>& sha256,
                            std::optional<std::uint64_t> size) {
  // The length is compared first, which spares hashing an image already known to be wrong. A given
  // size of 0 still counts as given.
  if (size && image.size() != *size) {
    return fail("The downloaded firmware image has " + std::to_string(image.size()) +
                " bytes but the catalogue lists " + std::to_string(*size) + " bytes, so it was not saved.");
  }
  if (sha256) {
    auto digest = platform::crypto::sha256(image);
    // A digest that cannot be computed refuses the image, just as a mismatch does.
    if (!digest) return fail("Could not check the downloaded firmware image: " + digest.error());
    if (!same_hex(platform::encoding::hex_encode(*digest), *sha256)) {
      return fail(
          "The downloaded firmware image does not match the catalogue's SHA-256 checksum, so it was not saved.");
    }
  }
  return {};
}

}  // namespace zelvo::lib::cloud
