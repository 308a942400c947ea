// The device service's scanning, snapshot, connect, device-list, RSSI and
// capabilities commands, and the per-device file cache.

#include "device_service/file_cache.hpp"
#include "lib/command_bodies.hpp"
#include "models/ble_scan_snapshot.hpp"

namespace zelvo::lib::commands {
namespace {

Result<Json> snapshot_answer(const Result<device_service::BleScanSnapshot>& outcome) {
  if (!outcome) return fail(outcome.error());
  return models::to_json(*outcome);
}

}  // namespace

asio::awaitable<Result<Json>> get_ble_scan_snapshot(DeviceService service) {
  co_return snapshot_answer(co_await service.ble_scan_snapshot());
}

// The three scan commands push the event whatever the outcome, before answering.
asio::awaitable<Result<Json>> start_ble_scan(DeviceService service) {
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
  auto outcome = co_await service.connect_ble_device(std::move(device_id));
  service.emit_snapshot();
  co_return snapshot_answer(outcome);
}

asio::awaitable<Result<Json>> list_known_devices(DeviceService service) {
  auto sessions = co_await service.list_known_devices();
  if (!sessions) co_return fail(sessions.error());
  Json out = Json::array();
  for (const auto& session : *sessions) out.push_back(models::to_json(session));
  co_return out;
}

asio::awaitable<Result<Json>> read_device_rssi(std::string peripheral_id, DeviceService ble) {
  auto rssi = co_await ble.read_device_rssi(std::move(peripheral_id));
  if (!rssi) co_return fail(rssi.error());
  co_return Json(*rssi);
}

asio::awaitable<Result<Json>> get_app_capabilities(DeviceService service) {
  co_return models::to_json(co_await service.app_capabilities());
}

asio::awaitable<Result<Json>> save_ble_cache_entry(std::string device_id, std::string key, std::string md5,
                                                   std::string content, AppHandlePtr app) {
  auto dir = app->app_data_dir();
  if (!dir) co_return fail(dir.error());
  auto saved = device_service::file_cache::save(*dir, device_id, key, md5, content);
  if (!saved) co_return fail(saved.error());
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> load_ble_file_cache(std::string device_id, AppHandlePtr app) {
  auto dir = app->app_data_dir();
  if (!dir) co_return fail(dir.error());
  co_return device_service::file_cache::load(*dir, device_id);
}

}  // namespace zelvo::lib::commands
