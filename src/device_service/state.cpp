#include "device_service/state.hpp"

#include <algorithm>
#include <utility>

namespace zelvo::device_service {

std::string SetShowUploadStage::label() const {
  switch (kind) {
    case Kind::chunk:
      return "chunk " + std::to_string(index);
    case Kind::end:
      return "end";
    case Kind::cancel:
      return "cancel";
    case Kind::begin:
      break;
  }
  return "begin";
}

BleScanSnapshot snapshot(const BleServiceState& state) {
  BleScanSnapshot out;
  out.is_scanning = state.is_scanning;
  out.transport_ready = state.transport_ready;
  out.scan_request_count = state.scan_request_count;
  out.pending_session_count = static_cast<std::uint64_t>(
      std::ranges::count_if(state.sessions, [](const auto& s) { return s.pending_command.has_value(); }));
  out.last_event = state.last_event;
  out.discovered_devices = state.sessions;
  out.device_id_migrations = state.device_id_migrations;
  out.pin_required_device_ids.assign(state.pin_required_device_ids.begin(), state.pin_required_device_ids.end());
  return out;
}

BleDeviceSession* find_session(BleServiceState& state, std::string_view device_id) {
  auto it = std::ranges::find_if(state.sessions, [&](const auto& s) { return s.device_id == device_id; });
  return it == state.sessions.end() ? nullptr : &*it;
}

const BleDeviceSession* find_session(const BleServiceState& state, std::string_view device_id) {
  auto it = std::ranges::find_if(state.sessions, [&](const auto& s) { return s.device_id == device_id; });
  return it == state.sessions.end() ? nullptr : &*it;
}

void end_pending_command(BleDeviceSession& session, bool ok, std::string detail) {
  session.buffered_response_kind.reset();
  auto pending = std::exchange(session.pending_command, std::nullopt);
  if (pending) models::record_end(session, std::move(*pending), ok, std::move(detail));
}

std::uint64_t next_legacy_write_number(BleServiceState& state, const std::string& device_id) {
  return ++state.legacy_write_numbers[device_id];
}

BleDeviceSession managed_placeholder_session(std::string device_id, std::optional<std::string> name) {
  BleDeviceSession session;
  session.device_id = std::move(device_id);
  session.name = std::move(name);
  session.status = BleDeviceStatus::managed;
  return session;
}

}  // namespace zelvo::device_service
