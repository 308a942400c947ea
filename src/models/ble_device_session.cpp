#include "models/ble_device_session.hpp"

namespace zelvo::models {
namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view to_text(BleDeviceStatus status) { return status == BleDeviceStatus::managed ? "managed" : "adopt"; }

std::string_view to_text(BleConnectionState state) {
  switch (state) {
    case BleConnectionState::connecting:
      return "connecting";
    case BleConnectionState::connected:
      return "connected";
    case BleConnectionState::disconnected:
      break;
  }
  return "disconnected";
}

Json to_json(const BleDeviceSession& s) {
  Json out = Json::object();
  out["deviceId"] = s.device_id;
  out["name"] = or_null(s.name);
  out["status"] = to_text(s.status);
  out["connectionState"] = to_text(s.connection_state);
  out["serviceDiscovered"] = s.service_discovered;
  out["characteristicCount"] = s.characteristic_count;
  out["commandCharacteristicReady"] = s.command_characteristic_ready;
  out["dataCharacteristicReady"] = s.data_characteristic_ready;
  out["statusCharacteristicReady"] = s.status_characteristic_ready;
  out["notificationsSubscribed"] = s.notifications_subscribed;
  out["v1CommandCharacteristicReady"] = s.v1_command_characteristic_ready;
  out["v1EventCharacteristicReady"] = s.v1_event_characteristic_ready;
  out["pendingCommand"] = or_null(s.pending_command);
  out["bufferedResponseKind"] = or_null(s.buffered_response_kind);
  out["lastResponseCommand"] = or_null(s.last_response_command);
  out["lastResponsePayload"] = or_null(s.last_response_payload);
  out["lastSeenRssi"] = or_null(s.last_seen_rssi);
  out["earlyDataPayload"] = or_null(s.early_data_payload);
  out["earlyOk"] = s.early_ok;
  out["protocolFormat"] = s.protocol_format;
  out["isAdoptionProtocol"] = s.is_adoption_protocol;
  out["replyCount"] = s.reply_count;
  out["endCount"] = s.end_count;
  if (s.last_end) {
    Json end = Json::object();
    end["command"] = s.last_end->command;
    end["ok"] = s.last_end->ok;
    end["detail"] = s.last_end->detail;
    out["lastEnd"] = std::move(end);
  } else {
    out["lastEnd"] = nullptr;
  }
  return out;
}

void record_reply(BleDeviceSession& session, std::string command, std::optional<std::string> payload) {
  session.last_response_command = std::move(command);
  session.last_response_payload = std::move(payload);
  ++session.reply_count;
}

void record_end(BleDeviceSession& session, std::string command, bool ok, std::string detail) {
  session.last_end = CommandEnd{std::move(command), ok, std::move(detail)};
  ++session.end_count;
}

}  // namespace zelvo::models
