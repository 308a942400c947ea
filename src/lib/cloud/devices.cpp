// The device registry and the LAN key.

#include <utility>

#include "lib/cloud/commands.hpp"
#include "lib/cloud/records.hpp"

namespace zelvo::lib::cloud {

using platform::http::Method;

// The parameters are taken by value so that they live in the coroutine's own frame: a caller's
// temporaries may be gone by the time the request resumes.
Answer cloud_list_devices(std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = "/devices"};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  // The answer is an object with the list inside it, and only r.devices is written, so the front
  // end gets a bare array.
  co_return answer_with<DevicesListResponse>(body, [](const DevicesListResponse& r) { return write_record(r.devices); });
}

Answer cloud_get_device(std::string device_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = "/devices/" + segment(device_id)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<DeviceDetail>(body);
}

Answer cloud_register_device(std::string label, std::string controller_json, std::string system_json,
                             std::string access_token, ApiConfig config) {
  // Both texts are parsed before the request is built, so a bad one fails with nothing sent. The
  // controller comes first: when both are bad, its message is the one reported.
  auto controller = parse_argument_json(controller_json);
  if (!controller) co_return fail("Invalid controller JSON: " + controller.error());
  auto system = parse_argument_json(system_json);
  if (!system) co_return fail("Invalid system JSON: " + system.error());

  // Written anew with sorted keys: the parsed values lose their whitespace
  // and their objects' key order with it.
  Json sent = Json::object();
  sent["controller"] = std::move(*controller);
  // The label is not parsed, unlike the other two: a label of 5 goes out as the JSON string "5",
  // not as a number.
  sent["label"] = std::move(label);
  sent["system"] = std::move(*system);
  ApiRequest request{.method = Method::post, .path = "/devices", .json_body = platform::json::dump_sorted(sent)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<RegisteredDevice>(body);
}

Answer cloud_delete_device(std::string device_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::delete_, .path = "/devices/" + segment(device_id)};
  // No body is read into a record here. Success is answered as JSON null, and a failure keeps the
  // text fetch_nothing gave.
  auto done = co_await fetch_nothing(std::move(config), std::move(access_token), std::move(request));
  if (!done) co_return fail(done.error());
  co_return Record(nullptr);
}

Answer cloud_devices_claim_code(std::string access_token, ApiConfig config) {
  // This POST has no JSON to send, so it sets zero_length and leaves json_body unset.
  ApiRequest request{.method = Method::post, .path = "/devices/tokens", .zero_length = true};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<ClaimCodeResponse>(body);
}

Answer cloud_get_device_lan_key(std::string device_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = "/devices/" + segment(device_id) + "/lan-key"};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<LanKeyResponse>(body);
}

}  // namespace zelvo::lib::cloud
