// Hardware tokens, IoT credentials and the live-control grant.

#include <utility>

#include "lib/cloud/commands.hpp"
#include "lib/cloud/records.hpp"

namespace zelvo::lib::cloud {

using platform::http::Method;

Answer cloud_hardware_list_tokens(std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = "/hardware/tokens"};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  // The lambda picks the `tokens` member out of the parsed response, so the page receives the
  // tokens themselves and not the object that wraps them.
  co_return answer_with<HardwareTokensListResponse>(body, [](const HardwareTokensListResponse& r) { return write_record(r.tokens); });
}

Answer cloud_hardware_create_token(std::string label, std::string access_token, ApiConfig config) {
  const HardwareTokenCreateRequest sent{.label = std::move(label)};
  ApiRequest request{.method = Method::post, .path = "/hardware/tokens", .json_body = record_body(sent)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  // Without a lambda the whole NewHardwareToken record is the answer, where the listing picks out
  // one member.
  co_return answer_with<NewHardwareToken>(body);
}

Answer cloud_hardware_revoke_token(std::string token_id, std::string access_token, ApiConfig config) {
  // The id passes through segment before it joins the path, as does each id placed in a path here;
  // keep that when adding a route.
  ApiRequest request{.method = Method::delete_, .path = "/hardware/tokens/" + segment(token_id)};
  auto done = co_await fetch_nothing(std::move(config), std::move(access_token), std::move(request));
  // fetch_nothing yields no content to pass on, so `done` is only tested: a failure keeps its
  // error text, and success becomes a JSON null.
  if (!done) co_return fail(done.error());
  co_return Record(nullptr);
}

Answer cloud_provision_iot_credentials(std::string device_id, std::string access_token, ApiConfig config) {
  // A POST without a body and without body headers of its own.
  ApiRequest request{.method = Method::post, .path = "/devices/" + segment(device_id) + "/iot-credentials"};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<IotCredentials>(body);
}

Answer cloud_iot_status(std::string device_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = "/devices/" + segment(device_id) + "/iot-status"};
  // The reply goes back as the JSON that was fetched, with no record type to hold it to a shape,
  // unlike the credentials above.
  co_return co_await fetch_json(std::move(config), std::move(access_token), std::move(request));
}

Answer cloud_iot_deprovision(std::string device_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::delete_, .path = "/devices/" + segment(device_id) + "/iot"};
  auto done = co_await fetch_nothing(std::move(config), std::move(access_token), std::move(request));
  if (!done) co_return fail(done.error());
  co_return Record(nullptr);
}

Answer cloud_iot_live_control_grant(std::string identity_id, std::string access_token, ApiConfig config) {
  Json sent = Json::object();
  // The identity travels in the JSON body, not in the path, so it does not go through segment.
  sent["identity_id"] = std::move(identity_id);
  // This is the one request here that sets on_refusal; the others keep the default of ApiRequest.
  // The designated initialisers must stay in the order in which the members are declared.
  ApiRequest request{.method = Method::post,
                     .path = "/iot/live-control",
                     .json_body = platform::json::dump_sorted(sent),
                     .on_refusal = OnRefusal::with_body};
  co_return co_await fetch_json(std::move(config), std::move(access_token), std::move(request));
}

}  // namespace zelvo::lib::cloud
