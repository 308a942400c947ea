/*
 * Sends authenticated requests to the account service and turns each answer into a value or an
 * error text. The fetch functions build a request, send it through a client made for that one
 * call, then check for a failed send, a refusing status and, where the body is wanted, one that
 * broke off. fetch_json parses what fetch_body returns, while send_request leaves those checks to
 * its caller. The installed client defaults are the only shared state, and a config keeps the copy
 * it took when from_settings ran.
 */
#include "lib/cloud/account_api.hpp"

#include <mutex>
#include <utility>

#include "lib/cloud/api_origin.hpp"
#include "platform/encoding/percent.hpp"
#include "platform/http/client.hpp"
#include "platform/http/messages.hpp"
#include "platform/json/json.hpp"

namespace zelvo::lib::cloud {
namespace {

namespace http = platform::http;

std::mutex defaults_mutex;
http::ClientOptions installed_defaults;  // under defaults_mutex

http::Request build(const ApiConfig& config, const std::string& access_token, ApiRequest request,
                    http::ReadBody read_body) {
  http::Request built;
  built.method = request.method;
  // The path is joined as it stands, so it must start with "/" and have its variable parts already
  // passed through segment(): "/devices" becomes the origin plus "/api/devices".
  built.url = config.origin + "/api" + request.path;
  built.headers.push_back({"Authorization", "Bearer " + access_token});
  // A JSON body wins over zero_length, and one that is present but empty still takes this branch.
  if (request.json_body) {
    built.headers.push_back({"Content-Type", "application/json"});
    built.body = Bytes(request.json_body->begin(), request.json_body->end());
  } else if (request.zero_length) {
    built.headers.push_back({"Content-Length", "0"});
  }
  built.read_body = read_body;
  return built;
}

// The refusal text of an answer outside 200 to 299.
std::string refusal(const http::Response& response, OnRefusal on_refusal) {
  if (on_refusal == OnRefusal::status_only) return status_error(response.status);
  // A body that breaks off counts as unreadable: the text ends in ": ".
  const std::string body =
      response.body_state == http::BodyState::complete ? http::utf8_lossy(response.body) : std::string();
  return status_error(response.status, body);
}

}  // namespace

http::ClientOptions client_defaults() {
  std::lock_guard lock(defaults_mutex);
  return installed_defaults;
}

void set_client_defaults(http::ClientOptions options) {
  std::lock_guard lock(defaults_mutex);
  installed_defaults = std::move(options);
}

ApiConfig ApiConfig::from_settings() {
  ApiConfig config;
  config.origin = api_origin();
  config.http = client_defaults();
  // Set after the defaults are copied in, so installed options cannot replace the CA file or turn
  // off https_only.
  config.http.extra_ca_file = api_ca_file();
  config.http.https_only = true;
  return config;
}

// Client and config are held by reference, so both must outlive the awaited call.
asio::awaitable<Result<http::Response>> send_request(const http::Client& client, const ApiConfig& config,
                                                     std::string access_token, ApiRequest request,
                                                     http::ReadBody read_body) {
  co_return co_await client.send(build(config, access_token, std::move(request), read_body));
}

std::string status_error(int status) { return "HTTP " + http::status_text(status); }

std::string status_error(int status, std::string_view body) {
  std::string text = status_error(status);
  text += ": ";
  text += body;
  return text;
}

std::string segment(std::string_view value) { return platform::encoding::percent_encode(value); }

asio::awaitable<Result<Bytes>> fetch_body(ApiConfig config, std::string access_token, ApiRequest request) {
  const auto read_body =
      request.on_refusal == OnRefusal::with_body ? http::ReadBody::always : http::ReadBody::on_success;
  // Kept aside because the request is moved into build() before the answer is known.
  const OnRefusal on_refusal = request.on_refusal;
  auto built = build(config, access_token, std::move(request), read_body);
  const http::Client client(config.http);
  auto response = co_await client.send(std::move(built));
  if (!response) co_return fail(response.error());
  if (!response->success()) co_return fail(refusal(*response, on_refusal));
  // Checked after the status, so a refusal with a cut-off body still reports its status, and a
  // success never yields partial bytes.
  if (response->body_state != http::BodyState::complete) co_return fail(std::string(http::kDecodeError));
  co_return std::move(response->body);
}

asio::awaitable<Status> fetch_nothing(ApiConfig config, std::string access_token, ApiRequest request) {
  // The body is never read, so refusals carry the status alone, whatever on_refusal asks for.
  auto built = build(config, access_token, std::move(request), http::ReadBody::never);
  const http::Client client(config.http);
  auto response = co_await client.send(std::move(built));
  if (!response) co_return fail(response.error());
  if (!response->success()) co_return fail(status_error(response->status));
  co_return Status{};
}

asio::awaitable<Result<Record>> fetch_json(ApiConfig config, std::string access_token, ApiRequest request) {
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  if (!body) co_return fail(body.error());
  // Any JSON value; a repeated key keeps its last value, as for any generic value.
  auto value = platform::json::parse_outside(as_text(*body));
  // Unparsable JSON gives the same error as a body that broke off.
  if (!value) co_return fail(std::string(http::kDecodeError));
  co_return Record(*value);
}

}  // namespace zelvo::lib::cloud
