#pragma once

// The account API's request conventions, shared by every cloud command: a new
// client per call, origin + "/api" + path, the bearer header with the token
// exactly as passed, compact JSON bodies, the status check and its texts.
// Nothing here logs: tokens, LAN keys and credentials pass only between the
// account API and the front end.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "lib/cloud/record_codec.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/http/client.hpp"
#include "platform/http/types.hpp"

namespace zelvo::lib::cloud {

// Where one service lives and how its clients connect.
struct ApiConfig {
  // Scheme, host and optional port, no trailing slash.
  std::string origin;
  platform::http::ClientOptions http;

  // The account API origin setting, HTTPS only (a bearer token never travels
  // in clear), over client_defaults().
  static ApiConfig from_settings();
};

// The trust store and proxy choice every cloud client of this process starts
// from: the system's store and the environment's proxies unless replaced.
// Tests that reach the commands through the dispatcher point them at a mock's
// test CA. Safe to call from any thread.
platform::http::ClientOptions client_defaults();
void set_client_defaults(platform::http::ClientOptions options);

// "HTTP 404 Not Found": the front end looks for "HTTP 401", "HTTP 403",
// "HTTP 404" and "HTTP 409" at the start of an error text.
std::string status_error(int status);
// "HTTP 409 Conflict: not provisioned"; an empty body leaves the text ending in ": ".
std::string status_error(int status, std::string_view body);

// One path segment or query value, percent-encoded (only A-Z a-z 0-9 - . _ ~ kept).
std::string segment(std::string_view value);

enum class OnRefusal {
  status_only,  // "HTTP {status}", the body left unread
  with_body,    // "HTTP {status}: {body}", the body read as text
};

struct ApiRequest {
  platform::http::Method method = platform::http::Method::get;
  std::string path{};  // after "/api", segments already encoded
  // Sent with "Content-Type: application/json"; absent: no body at all.
  std::optional<std::string> json_body{};
  // "Content-Length: 0" on a body-less request, for the one endpoint that wants it.
  bool zero_length = false;
  OnRefusal on_refusal = OnRefusal::status_only;
};

// One request by the conventions on `client`, answered with any status, its
// body read as `read_body` says: for commands with refusal texts of their own.
asio::awaitable<Result<platform::http::Response>> send_request(const platform::http::Client& client,
                                                              const ApiConfig& config, std::string access_token,
                                                              ApiRequest request, platform::http::ReadBody read_body);

// The whole body of a passing answer (kDecodeError when it breaks off).
asio::awaitable<Result<Bytes>> fetch_body(ApiConfig config, std::string access_token, ApiRequest request);

// A passing answer whose body is not read.
asio::awaitable<Status> fetch_nothing(ApiConfig config, std::string access_token, ApiRequest request);

// A passing answer's body as any JSON value, keys sorted at every depth.
asio::awaitable<Result<Record>> fetch_json(ApiConfig config, std::string access_token, ApiRequest request);

// The command's result from a fetched body read as the record R: `pick`
// chooses what of it the front end gets (the whole record by default).
template <CloudRecord R, class Pick>
Result<Record> answer_with(const Result<Bytes>& body, Pick pick) {
  if (!body) return fail(body.error());
  auto record = read_record<R>(*body);
  if (!record) return fail(record.error());
  return pick(*record);
}

template <CloudRecord R>
Result<Record> answer_with(const Result<Bytes>& body) {
  return answer_with<R>(body, [](const R& record) { return write_record(record); });
}

}  // namespace zelvo::lib::cloud
