/*
 * Builds the JSON form of a snapshot, converting the sessions and the id map into locals first and
 * then moving both into the result.
 */
#include "models/ble_scan_snapshot.hpp"

namespace zelvo::models {

Json to_json(const BleScanSnapshot& s) {
  Json devices = Json::array();
  for (const auto& session : s.discovered_devices) devices.push_back(to_json(session));
  Json migrations = Json::object();
  for (const auto& [old_id, new_id] : s.device_id_migrations) migrations[old_id] = new_id;

  Json out = Json::object();
  out["isScanning"] = s.is_scanning;
  out["transportReady"] = s.transport_ready;
  out["scanRequestCount"] = s.scan_request_count;
  out["pendingSessionCount"] = s.pending_session_count;
  out["lastEvent"] = s.last_event;
  out["discoveredDevices"] = std::move(devices);
  out["deviceIdMigrations"] = std::move(migrations);
  out["pinRequiredDeviceIds"] = s.pin_required_device_ids;
  // The key is absent, not null, when the snapshot does not answer a send.
  if (s.sent) out["sent"] = to_json(*s.sent);
  return out;
}

}  // namespace zelvo::models
