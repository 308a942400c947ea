#include "device_service/wrappers.hpp"

#include "device_service/send_command.hpp"
#include "v1_transport/wrapper_texts.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace v1 = v1_transport;

namespace {

// The common end of the wrappers: the send, then a fresh snapshot as the event
// (not the one the send answered), whatever the send's outcome.
asio::awaitable<Result<BleScanSnapshot>> send_and_emit(DeviceService service, std::string device_id, std::string text) {
  auto sent = co_await send_ble_command(service, std::move(device_id), std::move(text));
  service.emit_snapshot();
  co_return sent;
}

}  // namespace

asio::awaitable<Result<BleScanSnapshot>> read_ble_system(DeviceService service, std::string device_id) {
  co_return co_await send_and_emit(std::move(service), std::move(device_id), std::string(v1::kReadSystemCommand));
}

asio::awaitable<Result<BleScanSnapshot>> ble_iot_clear_credentials(DeviceService service, std::string device_id) {
  co_return co_await send_and_emit(std::move(service), std::move(device_id), std::string(v1::kClearCredentialsCommand));
}

asio::awaitable<Result<BleScanSnapshot>> ble_iot_start_provisioning(DeviceService service, std::string device_id,
                                                                    std::chrono::system_clock::time_point now) {
  co_return co_await send_and_emit(std::move(service), std::move(device_id), v1::iot_start_provisioning_command(now));
}

asio::awaitable<Result<BleScanSnapshot>> ble_set_hardware_token(DeviceService service, std::string device_id,
                                                                std::string token) {
  auto text = v1::hardware_token_command(token);
  if (!text) co_return fail(text.error());
  co_return co_await send_and_emit(std::move(service), std::move(device_id), std::move(*text));
}

asio::awaitable<Result<std::string>> ble_provision_lan_key(DeviceService service, std::string device_id,
                                                           std::optional<std::string> key_b64,
                                                           NormalizeLanKey normalize) {
  auto command = v1::lan_key_command(key_b64 ? std::optional<std::string_view>(*key_b64) : std::nullopt, normalize);
  if (!command) co_return fail(command.error());

  // SET_LAN_KEY only travels as a secure request, which succeeds only on the
  // device's reply: a successful send is a delivered key, also when the send
  // made the connection itself and the session does not show it connected.
  auto sent = co_await send_ble_command(service, device_id, std::move(command->text));
  if (!sent) co_return fail(sent.error());
  service.emit_snapshot();
  co_return std::move(command->key);
}

asio::awaitable<Result<BleScanSnapshot>> ble_ota_begin_url(DeviceService service, std::string device_id,
                                                           std::string url, std::string variant, std::string sha256,
                                                           std::uint64_t size) {
  co_return co_await send_and_emit(std::move(service), std::move(device_id),
                                   v1::ota_begin_url_command(url, variant, sha256, size));
}

}  // namespace zelvo::device_service
