// The device service's scanning, snapshot, connect, device-list, RSSI and
// capabilities commands, and the per-device file cache.

#include "device_service/file_cache.hpp"
#include "device_service/forget.hpp"
#include "device_service/quick.hpp"
#include "device_service/wrappers.hpp"
#include "device_service/send_command.hpp"
#include "lib/command_bodies.hpp"
#include "lib/lan_key.hpp"
#include "models/ble_scan_snapshot.hpp"

namespace zelvo::lib::commands {
namespace {

// Shared last step of the bodies that answer with a snapshot: an error goes on as its text, a
// value becomes JSON. It is a plain function that finishes before the caller's co_return does, so
// the reference may bind to a temporary straight from a co_await.
Result<Json> snapshot_answer(const Result<device_service::BleScanSnapshot>& outcome) {
  if (!outcome) return fail(outcome.error());
  return models::to_json(*outcome);
}

}  // namespace

// The task half of the polled command, run when get_ble_scan_snapshot_now gives no answer. It
// yields shared JSON text instead of a Json value, which selects the answer overload that sends
// the text through answer_text.
asio::awaitable<Result<std::shared_ptr<const std::string>>> get_ble_scan_snapshot(
    std::optional<std::uint64_t> since_revision, DeviceService service) {
  co_return co_await service.ble_scan_snapshot_text(since_revision);
}

// Runs on the main thread before any task exists, so it is no coroutine and cannot wait. An empty
// optional is not an error: it passes the call on to get_ble_scan_snapshot. Both functions must
// keep the same parameter list, because polled_command deduces it from the two together.
std::optional<std::shared_ptr<const std::string>> get_ble_scan_snapshot_now(std::optional<std::uint64_t> since_revision,
                                                                            DeviceService service) {
  // A missing revision and 0 both go to the task: without sinceRevision, or with 0, the result is
  // nullopt, while 7 asks unchanged_snapshot_now(7), which may still decline.
  if (!since_revision || *since_revision == 0) return std::nullopt;
  return service.unchanged_snapshot_now(*since_revision);
}

// The three scan commands push the event whatever the outcome, before answering.
asio::awaitable<Result<Json>> start_ble_scan(DeviceService service) {
  // The outcome is held in a local so that the push can come between the operation and the answer.
  // Returning early on an error here would skip the push.
  auto outcome = co_await service.start_ble_scan();
  service.emit_snapshot();
  co_return snapshot_answer(outcome);
}

asio::awaitable<Result<Json>> stop_ble_scan(DeviceService service) {
  auto outcome = co_await service.stop_ble_scan();
  service.emit_snapshot();
  co_return snapshot_answer(outcome);
}

asio::awaitable<Result<Json>> initialize_ble(DeviceService service) {
  auto outcome = co_await service.initialize();
  service.emit_snapshot();
  co_return snapshot_answer(outcome);
}

// Pushes the event whatever the outcome, errors included, before answering.
asio::awaitable<Result<Json>> connect_ble_device(std::string device_id, DeviceService service) {
  // The id is a by-value parameter, so it lives in the coroutine's frame across suspensions; the
  // table's type check demands by-value parameters as well. It is moved from here and must not be
  // read afterwards.
  auto outcome = co_await service.connect_ble_device(std::move(device_id));
  service.emit_snapshot();
  co_return snapshot_answer(outcome);
}

asio::awaitable<Result<Json>> list_known_devices(DeviceService service) {
  auto sessions = co_await service.list_known_devices();
  if (!sessions) co_return fail(sessions.error());
  // Made an array up front, so that with no known devices the loop adds nothing and the page still
  // receives an array.
  Json out = Json::array();
  for (const auto& session : *sessions) out.push_back(models::to_json(session));  // already projected
  co_return out;
}

// The table injects this service under "ble", where most entries use "service".
asio::awaitable<Result<Json>> read_device_rssi(std::string peripheral_id, DeviceService ble) {
  auto rssi = co_await ble.read_device_rssi(std::move(peripheral_id));
  if (!rssi) co_return fail(rssi.error());
  co_return Json(*rssi);
}

asio::awaitable<Result<Json>> get_app_capabilities(DeviceService service) {
  // There is no error branch: the awaited value is converted directly, so a failure answer can
  // only come from taking the arguments or from an exception caught in run_task.
  co_return models::to_json(co_await service.app_capabilities());
}

asio::awaitable<Result<Json>> save_ble_cache_entry(std::string device_id, std::string key, std::string md5,
                                                   std::string content, AppHandlePtr app) {
  // Nothing is awaited in this body, so the save runs in one go inside the task. The co_return
  // statements are what make it the coroutine that async_command expects.
  auto dir = app->app_data_dir();
  if (!dir) co_return fail(dir.error());
  auto saved = device_service::file_cache::save(*dir, device_id, key, md5, content);
  if (!saved) co_return fail(saved.error());
  // Success carries no data, so the page gets null.
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> load_ble_file_cache(std::string device_id, AppHandlePtr app) {
  auto dir = app->app_data_dir();
  if (!dir) co_return fail(dir.error());
  // Only the directory lookup is checked here; what load returns becomes the answer.
  co_return device_service::file_cache::load(*dir, device_id);
}

// The device command wrappers push the event themselves, as each one's rule says.
asio::awaitable<Result<Json>> read_ble_system(std::string device_id, DeviceService service) {
  // No emit_snapshot() here: one would come on top of whatever the wrapper pushes itself.
  co_return snapshot_answer(co_await device_service::read_ble_system(service, std::move(device_id)));
}

asio::awaitable<Result<Json>> ble_iot_clear_credentials(std::string device_id, DeviceService service) {
  co_return snapshot_answer(co_await device_service::ble_iot_clear_credentials(service, std::move(device_id)));
}

asio::awaitable<Result<Json>> ble_iot_start_provisioning(std::string device_id, DeviceService service) {
  co_return snapshot_answer(co_await device_service::ble_iot_start_provisioning(service, std::move(device_id)));
}

asio::awaitable<Result<Json>> ble_set_hardware_token(std::string device_id, std::string token,
                                                     DeviceService service) {
  co_return snapshot_answer(
      co_await device_service::ble_set_hardware_token(service, std::move(device_id), std::move(token)));
}

asio::awaitable<Result<Json>> ble_provision_lan_key(std::string device_id, std::optional<std::string> key_b64,
                                                    DeviceService service) {
  // The key normalizer is passed in as a function pointer, so the wrapper is given this library's
  // rule by its caller. An omitted keyB64 arrives as an empty optional and is handed on as such.
  auto key = co_await device_service::ble_provision_lan_key(service, std::move(device_id), std::move(key_b64),
                                                            &lib::normalize_lan_key);
  if (!key) co_return fail(key.error());
  // Answers with the key itself, not a snapshot as the neighbouring wrappers do.
  co_return Json(std::move(*key));
}

asio::awaitable<Result<Json>> ble_ota_begin_url(std::string device_id, std::string url, std::string variant,
                                                std::string sha256, std::uint64_t size, DeviceService service) {
  co_return snapshot_answer(co_await device_service::ble_ota_begin_url(
      service, std::move(device_id), std::move(url), std::move(variant), std::move(sha256), size));
}

// Quiet on purpose: no event; the write's number and word on success.
asio::awaitable<Result<Json>> send_ble_command_quick(std::string device_id, std::string command_text,
                                                     DeviceService service) {
  auto sent = co_await device_service::send_ble_command_quick(service, std::move(device_id), std::move(command_text));
  if (!sent) co_return fail(sent.error());
  co_return models::to_json(*sent);
}

// Pushes the event whatever the outcome, errors included, before answering.
asio::awaitable<Result<Json>> unmanage_ble_device(std::string device_id, DeviceService service) {
  // Unlike the wrappers above, this one is followed by a push here, so the outcome waits in a
  // local until the event is out.
  auto outcome = co_await device_service::unmanage_ble_device(service, std::move(device_id));
  service.emit_snapshot();
  co_return snapshot_answer(outcome);
}

// Pushes the event whatever the outcome, a refused text included, before answering.
asio::awaitable<Result<Json>> send_ble_command(std::string device_id, std::string command_text,
                                               DeviceService service) {
  // Takes the same arguments as send_ble_command_quick but answers with a snapshot and pushes the
  // event, so the two are not interchangeable for the page.
  auto outcome = co_await device_service::send_ble_command(service, std::move(device_id), std::move(command_text));
  service.emit_snapshot();
  co_return snapshot_answer(outcome);
}

}  // namespace zelvo::lib::commands
