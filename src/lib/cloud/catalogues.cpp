// The firmware catalogue and the sound-file catalogue: public lookups that
// carry no token, so a signed-in session never leaks to them.

#include <utility>
#include <vector>

#include "lib/cloud/api_origin.hpp"
#include "lib/cloud/commands.hpp"
#include "lib/cloud/records.hpp"
#include "platform/http/client.hpp"
#include "platform/http/messages.hpp"

namespace zelvo::lib::cloud {
namespace {

namespace http = platform::http;

// The front end tells "nothing published for this variant" from a failed check
// by this exact text.
constexpr std::string_view kNotFound = "not_found";

// The body of a passing GET with no header of our own, or the command's failure.
asio::awaitable<Result<Bytes>> fetch_public(const http::ClientOptions& options, std::string url,
                                            std::optional<std::string_view> text_for_404) {
  const http::Client client(options);
  http::Request request;
  request.method = http::Method::get;
  request.url = std::move(url);
  request.read_body = http::ReadBody::on_success;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(response.error());
  if (response->status == 404 && text_for_404) co_return fail(std::string(*text_for_404));
  if (!response->success()) co_return fail(status_error(response->status));
  if (response->body_state != http::BodyState::complete) co_return fail(std::string(http::kDecodeError));
  co_return std::move(response->body);
}

}  // namespace

ApiConfig sound_catalogue_config() {
  ApiConfig config;
  config.origin = sound_catalogue_origin();
  config.http = client_defaults();
  return config;
}

Answer cloud_get_firmware_latest(std::string variant, ApiConfig config) {
  std::string url = config.origin + "/firmware/latest?variant=" + segment(variant);
  auto body = co_await fetch_public(config.http, std::move(url), kNotFound);
  co_return answer_with<FirmwareLatest>(body);
}

Answer fetch_mp3_list(ApiConfig catalogue) {
  std::string url = catalogue.origin + "/mp3/files.json";
  auto body = co_await fetch_public(catalogue.http, std::move(url), std::nullopt);
  if (!body) co_return fail(body.error());
  const auto doc = BodyJson::parse(as_text(*body));
  std::vector<std::string> files;
  if (!doc || !detail::read_value(*doc, doc->root(), files)) co_return fail(std::string(http::kDecodeError));
  co_return write_record(files);
}

}  // namespace zelvo::lib::cloud
