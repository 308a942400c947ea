// The configuration shadow and remote commands.

#include <utility>

#include "lib/cloud/commands.hpp"
#include "lib/cloud/records.hpp"

namespace zelvo::lib::cloud {

using platform::http::Method;

namespace {

// Just the id goes through segment(); `rest` is appended as it stands so that its slashes keep
// separating path parts. A caller that puts a variable value into `rest` must pass that value
// through segment() itself.
std::string device_path(const std::string& device_id, std::string_view rest) {
  return "/devices/" + segment(device_id) + std::string(rest);
}

}  // namespace

Answer cloud_get_device_shadow(std::string device_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = device_path(device_id, "/config")};
  // The outcome is not tested here: answer_with receives it as it is, whether the fetch succeeded
  // or failed.
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<DeviceShadow>(body);
}

Answer cloud_update_device_shadow(std::string device_id, std::string access_token, Json desired, ApiConfig config) {
  // Sends {"desired": ...} and no reported state. The caller's value is nested whole under that
  // key, not merged with anything first.
  Json sent = Json::object();
  sent["desired"] = std::move(desired);
  ApiRequest request{
      .method = Method::put, .path = device_path(device_id, "/config"), .json_body = platform::json::dump_sorted(sent)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<DeviceShadow>(body);
}

Answer cloud_device_command_send(std::string device_id, std::string command, Json args, std::string access_token,
                                 ApiConfig config) {
  Json sent = Json::object();
  sent["args"] = std::move(args);
  sent["command"] = std::move(command);
  // Alone among the requests here in setting on_refusal, to with_body; the others leave it at its
  // default.
  ApiRequest request{.method = Method::post,
                     .path = device_path(device_id, "/commands"),
                     .json_body = platform::json::dump_sorted(sent),
                     .on_refusal = OnRefusal::with_body};
  // The reply comes back through fetch_json without being read into a record, so no type here
  // fixes its keys.
  co_return co_await fetch_json(std::move(config), std::move(access_token), std::move(request));
}

Answer cloud_device_command_list(std::string device_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = device_path(device_id, "/commands")};
  co_return co_await fetch_json(std::move(config), std::move(access_token), std::move(request));
}

Answer cloud_device_command_status(std::string device_id, std::string command_id, std::string access_token,
                                   ApiConfig config) {
  // command_id is passed through segment() before joining, since device_path adds this part
  // unchanged.
  ApiRequest request{.method = Method::get, .path = device_path(device_id, "/commands/" + segment(command_id))};
  co_return co_await fetch_json(std::move(config), std::move(access_token), std::move(request));
}

}  // namespace zelvo::lib::cloud
