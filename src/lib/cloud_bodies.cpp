// The account API commands: the table's typed arguments handed to the cloud
// client in the same order, with the account API origin from the settings.

#include "lib/auth_callback.hpp"
#include "lib/cloud/commands.hpp"
#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {

// The cloud:: qualifier is essential in these bodies: the client function has the same name, and
// an unqualified call would find this function again and recurse. The parameters live in the
// coroutine frame, so moving them into the awaited call is fine as long as nothing reads them
// afterwards.
asio::awaitable<Result<Json>> cloud_list_devices(std::string access_token) {
  co_return co_await cloud::cloud_list_devices(std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_get_device(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_get_device(std::move(device_id), std::move(access_token));
}

// All four parameters are strings, so swapping two of them still compiles; the order has to be
// checked by eye against the client. controller_json and system_json are handed on as text and are
// not parsed here.
asio::awaitable<Result<Json>> cloud_register_device(std::string label, std::string controller_json, std::string system_json, std::string access_token) {
  co_return co_await cloud::cloud_register_device(std::move(label), std::move(controller_json), std::move(system_json), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_delete_device(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_delete_device(std::move(device_id), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_devices_claim_code(std::string access_token) {
  co_return co_await cloud::cloud_devices_claim_code(std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_get_device_lan_key(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_get_device_lan_key(std::move(device_id), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_get_device_shadow(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_get_device_shadow(std::move(device_id), std::move(access_token));
}

// The token comes before `desired` here, while cloud_device_command_send takes its Json before the
// token. `desired` is passed on without a check of its shape.
asio::awaitable<Result<Json>> cloud_update_device_shadow(std::string device_id, std::string access_token, Json desired) {
  co_return co_await cloud::cloud_update_device_shadow(std::move(device_id), std::move(access_token), std::move(desired));
}

// `args` is a plain Json and not an optional, so this body has no nullopt case to handle; a JSON
// null is simply one of the values it can carry.
asio::awaitable<Result<Json>> cloud_device_command_send(std::string device_id, std::string command, Json args, std::string access_token) {
  co_return co_await cloud::cloud_device_command_send(std::move(device_id), std::move(command), std::move(args), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_device_command_list(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_device_command_list(std::move(device_id), std::move(access_token));
}

// Device id, command id and token are all strings, so the compiler cannot catch a mix-up between
// them.
asio::awaitable<Result<Json>> cloud_device_command_status(std::string device_id, std::string command_id, std::string access_token) {
  co_return co_await cloud::cloud_device_command_status(std::move(device_id), std::move(command_id), std::move(access_token));
}

// The client function also takes an ApiConfig, which is left out here, so the default from its
// declaration applies. The same holds for the other hardware token and IoT bodies below.
asio::awaitable<Result<Json>> cloud_hardware_list_tokens(std::string access_token) {
  co_return co_await cloud::cloud_hardware_list_tokens(std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_hardware_create_token(std::string label, std::string access_token) {
  co_return co_await cloud::cloud_hardware_create_token(std::move(label), std::move(access_token));
}

// Success reaches the page as null, so a caller tells it from failure by the absence of an error,
// not by the value.
asio::awaitable<Result<Json>> cloud_hardware_revoke_token(std::string token_id, std::string access_token) {
  co_return co_await cloud::cloud_hardware_revoke_token(std::move(token_id), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_provision_iot_credentials(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_provision_iot_credentials(std::move(device_id), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_iot_status(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_iot_status(std::move(device_id), std::move(access_token));
}

// Answers null on success, as revoking a hardware token does.
asio::awaitable<Result<Json>> cloud_iot_deprovision(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_iot_deprovision(std::move(device_id), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_iot_live_control_grant(std::string identity_id, std::string access_token) {
  co_return co_await cloud::cloud_iot_live_control_grant(std::move(identity_id), std::move(access_token));
}

// An absent limit goes on as nullopt, since no default is chosen here. The limit follows the token
// in this signature, but in cloud_list_diagnostics it precedes it.
asio::awaitable<Result<Json>> cloud_list_alerts(std::string device_id, std::string access_token, std::optional<std::uint32_t> limit) {
  co_return co_await cloud::cloud_list_alerts(std::move(device_id), std::move(access_token), std::move(limit));
}

asio::awaitable<Result<Json>> cloud_get_alert(std::string device_id, std::string alert_id, std::string access_token) {
  co_return co_await cloud::cloud_get_alert(std::move(device_id), std::move(alert_id), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_get_alert_config(std::string device_id, std::string access_token) {
  co_return co_await cloud::cloud_get_alert_config(std::move(device_id), std::move(access_token));
}

// A missing key and an explicit null both arrive as nullopt, so this body cannot tell "leave
// alone" from "set to null". An empty alert_email or an alert_enabled of false is still a value
// and is passed on as one.
asio::awaitable<Result<Json>> cloud_update_alert_config(std::string device_id, std::string access_token, std::optional<bool> alert_enabled, std::optional<std::string> alert_email, std::optional<Json> thresholds) {
  co_return co_await cloud::cloud_update_alert_config(std::move(device_id), std::move(access_token), std::move(alert_enabled), std::move(alert_email), std::move(thresholds));
}

asio::awaitable<Result<Json>> cloud_list_diagnostics(std::string device_id, std::optional<std::uint32_t> limit, std::string access_token) {
  co_return co_await cloud::cloud_list_diagnostics(std::move(device_id), std::move(limit), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_get_diagnostic(std::string device_id, std::string diagnostic_id, std::string access_token) {
  co_return co_await cloud::cloud_get_diagnostic(std::move(device_id), std::move(diagnostic_id), std::move(access_token));
}

// The payload stays a string: text that is not valid JSON is not noticed in this body.
asio::awaitable<Result<Json>> cloud_submit_diagnostic(std::string device_id, std::string payload_json, std::string access_token) {
  co_return co_await cloud::cloud_submit_diagnostic(std::move(device_id), std::move(payload_json), std::move(access_token));
}

// An empty prefix is passed on like any other, with no special case here.
asio::awaitable<Result<Json>> cloud_list_files(std::string prefix, std::string access_token) {
  co_return co_await cloud::cloud_list_files(std::move(prefix), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_get_library_download_url(std::string item_id, std::string access_token) {
  co_return co_await cloud::cloud_get_library_download_url(std::move(item_id), std::move(access_token));
}

// Unlike its neighbours this body calls auth_callback and takes no access token. The port and the
// timeout are passed on as given, zero included, so any limit on them has to be applied by
// auth_callback::wait.
asio::awaitable<Result<Json>> wait_for_cloud_auth_callback(std::uint16_t port, std::uint64_t timeout_ms,
                                                           std::string expected_state) {
  co_return co_await auth_callback::wait(port, timeout_ms, std::move(expected_state));
}

}  // namespace zelvo::lib::commands
