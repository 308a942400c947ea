/*
 * Turns typed arguments into requests below "/v1" on the configured origin, and the answers into
 * typed records or JSON. The endpoint functions fill a V1Request; exchange sends it and applies
 * check_response, and fetch_record adds the decoding for the calls that expect a record. The
 * adoption_ functions at the end wrap the typed ones and give the front end JSON or an error text.
 * No state is shared between calls: config, token and HTTP client live in the coroutine frames of
 * a single call.
 */
#include "lib/cloud/adoption_api.hpp"

#include <utility>

#include "lib/cloud/records.hpp"
#include "platform/http/client.hpp"
#include "platform/http/messages.hpp"

namespace zelvo::lib::cloud::adoption {
namespace {

namespace http = platform::http;
using http::Method;

// The endpoint functions fill this with designated initializers and name only what differs from a
// bare GET. The language wants those names in the order of the fields here, so reordering the
// fields breaks the callers.
struct V1Request {
  Method method = Method::get;
  std::string path{};                         // after "/v1", segments already encoded
  std::optional<std::string> access_token{};  // none: no Authorization header at all
  std::optional<std::string> json_body{};     // sent with "Content-Type: application/json"
};

// The answer of a request that passed check_response, its body read whole.
asio::awaitable<Result<http::Response>> exchange(const ApiConfig& config, V1Request v1) {
  // config is held by reference while this coroutine is suspended, so the caller's object has to
  // outlive the await. The endpoint functions ensure that by taking it by value and awaiting the
  // call within their own frame.
  http::Request request;
  request.method = v1.method;
  request.url = config.origin + "/v1" + v1.path;
  // Presence decides, not content: an empty token still produces the header, with nothing after
  // "Bearer ".
  if (v1.access_token) request.headers.push_back({"Authorization", "Bearer " + *v1.access_token});
  if (v1.json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = Bytes(v1.json_body->begin(), v1.json_body->end());
  }
  // A refusal quotes its body, so it is read whatever the status.
  request.read_body = http::ReadBody::always;
  // As a named local the client stays in the coroutine frame until send has finished.
  const http::Client client(config.http);
  auto response = co_await client.send(std::move(request));
  // Without an answer the client's own error text goes up unchanged; only an answer with a
  // refusing status gets the "V1 API error" text.
  if (!response) co_return fail(response.error());
  if (auto passed = check_response(*response); !passed) co_return fail(passed.error());
  co_return std::move(*response);
}

template <CloudRecord R>
asio::awaitable<Result<R>> fetch_record(const ApiConfig& config, V1Request v1) {
  auto response = co_await exchange(config, std::move(v1));
  if (!response) co_return fail(response.error());
  // check_response looks at the status alone, so a 200 whose body broke off gets this far and has
  // to be stopped before decoding. post_event calls exchange directly and therefore succeeds on
  // the status, whatever became of the body.
  if (response->body_state != http::BodyState::complete) co_return fail(std::string(http::kDecodeError));
  co_return read_record<R>(response->body);
}

// Last step of the commands that hand over their record whole; an error text passes through
// unchanged.
template <CloudRecord R>
Result<Record> written(const Result<R>& record) {
  if (!record) return fail(record.error());
  return write_record(*record);
}

std::string occurred_at_text(std::chrono::system_clock::time_point occurred) {
  // The cast cuts off the fraction: 1,500,900 microseconds after 1970 gives "1500ms". Earlier
  // times give a negative or zero count, which the next line turns into 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(occurred.time_since_epoch()).count();
  return std::to_string(ms > 0 ? ms : 0) + "ms";
}

}  // namespace

Status check_response(const http::Response& response) {
  if (response.success()) return {};
  // With a body that was not read to its end the text stops after ": ", so a partial body is never
  // quoted as if it were the whole one.
  const std::string body =
      response.body_state == http::BodyState::complete ? http::utf8_lossy(response.body) : std::string();
  return fail("V1 API error " + http::status_text(response.status) + ": " + body);
}

asio::awaitable<Result<DeviceRecord>> register_device(std::string access_token, std::string serial_number,
                                                      std::string provisioning_id, std::string model,
                                                      std::string label, ApiConfig config) {
  // The arguments are not checked here; an empty string is sent as an empty string and the answer
  // decides.
  Json body = Json::object();
  body["label"] = std::move(label);
  body["model"] = std::move(model);
  body["provisioning_id"] = std::move(provisioning_id);
  body["serial_number"] = std::move(serial_number);
  V1Request request{.method = Method::post, .path = "/devices", .access_token = std::move(access_token),
                    .json_body = platform::json::dump_sorted(body)};
  co_return co_await fetch_record<DeviceRecord>(config, std::move(request));
}

asio::awaitable<Result<DeviceRecord>> redeem_claim(std::string access_token, std::string claim_code,
                                                   std::string label, ApiConfig config) {
  Json body = Json::object();
  body["label"] = std::move(label);
  // Encoding keeps the code within its segment: "AB/12" becomes "AB%2F12", so "/redeem" still
  // follows directly after it.
  V1Request request{.method = Method::post, .path = "/claims/" + segment(claim_code) + "/redeem",
                    .access_token = std::move(access_token), .json_body = platform::json::dump_sorted(body)};
  co_return co_await fetch_record<DeviceRecord>(config, std::move(request));
}

asio::awaitable<Result<ClaimInfo>> get_claim_info(std::string claim_code, ApiConfig config) {
  V1Request request{.method = Method::get, .path = "/claims/" + segment(claim_code)};
  co_return co_await fetch_record<ClaimInfo>(config, std::move(request));
}

asio::awaitable<Result<IotCredentials>> get_iot_credentials(std::string access_token, std::string device_id,
                                                            ApiConfig config) {
  // The id is one path segment like every other value put in a path, so an id
  // holding "/" or "?" cannot reach another endpoint.
  V1Request request{.method = Method::post, .path = "/devices/" + segment(device_id) + "/iot-credentials",
                    .access_token = std::move(access_token)};
  // The typed result still holds private_key_pem; adoption_get_iot_credentials_public removes it
  // before anything is written for the front end.
  co_return co_await fetch_record<IotCredentials>(config, std::move(request));
}

asio::awaitable<Status> post_event(std::string access_token, std::string event, std::optional<std::string> device_id,
                                   std::optional<std::string> fw_ver, std::optional<Json> details, ApiConfig config,
                                   std::chrono::system_clock::time_point occurred) {
  Json body = Json::object();
  body["event"] = std::move(event);
  body["occurred_at"] = occurred_at_text(occurred);
  // An absent value leaves its key out of the body. A details value that holds JSON null counts as
  // given and is sent as null.
  if (device_id) body["device_id"] = std::move(*device_id);
  if (fw_ver) body["fw_ver"] = std::move(*fw_ver);
  if (details) body["details"] = std::move(*details);
  V1Request request{.method = Method::post, .path = "/telemetry/event", .access_token = std::move(access_token),
                    .json_body = platform::json::dump_sorted(body)};
  auto response = co_await exchange(config, std::move(request));
  // Only success or failure matters here, so the answer's body is dropped without being decoded.
  if (!response) co_return fail(response.error());
  co_return Status{};
}

asio::awaitable<Result<Record>> adoption_register_device(std::string serial_number, std::string provisioning_id,
                                                         std::string model, std::string label,
                                                         std::string access_token, ApiConfig config) {
  // The typed function takes the token first, this one takes it after the label. All five are
  // strings, so a swapped pair would still compile.
  auto record = co_await register_device(std::move(access_token), std::move(serial_number),
                                         std::move(provisioning_id), std::move(model), std::move(label),
                                         std::move(config));
  co_return written(record);
}

asio::awaitable<Result<Record>> adoption_redeem_claim(std::string claim_code, std::string label,
                                                      std::string access_token, ApiConfig config) {
  auto record =
      co_await redeem_claim(std::move(access_token), std::move(claim_code), std::move(label), std::move(config));
  co_return written(record);
}

asio::awaitable<Result<Record>> adoption_get_claim_info(std::string claim_code, ApiConfig config) {
  auto record = co_await get_claim_info(std::move(claim_code), std::move(config));
  co_return written(record);
}

asio::awaitable<Result<Record>> adoption_get_iot_credentials_public(std::string device_id, std::string access_token,
                                                                    ApiConfig config) {
  auto credentials = co_await get_iot_credentials(std::move(access_token), std::move(device_id), std::move(config));
  if (!credentials) co_return fail(credentials.error());
  // The narrowing has to come before write_record, because IotCredentials lists private_key_pem
  // among its fields().
  co_return write_record(credentials->public_fields());
}

asio::awaitable<Result<Record>> adoption_post_event(std::string event, std::optional<std::string> device_id,
                                                    std::string access_token, ApiConfig config) {
  // Taken before the request goes out, so the time spent on the network does not shift the event's
  // time.
  const auto now = std::chrono::system_clock::now();
  // The two nullopt values are fw_ver and details, so the body holds event, occurred_at and, when
  // given, device_id.
  auto posted = co_await post_event(std::move(access_token), std::move(event), std::move(device_id), std::nullopt,
                                    std::nullopt, std::move(config), now);
  if (!posted) co_return fail(posted.error());
  // Success has no data to report, but the command's result type needs a value, so it is JSON
  // null.
  co_return Record(nullptr);
}

}  // namespace zelvo::lib::cloud::adoption
