/*
 * Turns device sessions and their command records into the JSON the page receives. The session
 * conversion builds on the others: enums pass through to_text, simple optionals through or_null,
 * and command records through their own to_json. Keys appear in the order they are assigned, so
 * moving a line changes the output order.
 */
#include "models/ble_device_session.hpp"

namespace zelvo::models {
namespace {

// Tests whether a value is present, not what it is: an RSSI of 0 is written as 0 and an empty
// string as "", while only an absent value becomes null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The returned views point at string literals, so they stay valid after the call.
std::string_view to_text(BleDeviceStatus status) { return status == BleDeviceStatus::managed ? "managed" : "adopt"; }

std::string_view to_text(BleConnectionState state) {
  switch (state) {
    case BleConnectionState::connecting:
      return "connecting";
    case BleConnectionState::connected:
      return "connected";
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumerators. With no default label, a compiler that checks enum switches can report a newly
    // added state.
    case BleConnectionState::disconnected:
      break;
  }
  return "disconnected";
}

std::string_view to_text(EndCause cause) {
  switch (cause) {
    case EndCause::replaced:
      return "replaced";
    case EndCause::link:
      return "link";
    case EndCause::timeout:
      return "timeout";
    case EndCause::refused:
      return "refused";
    case EndCause::oversized:
      return "oversized";
    case EndCause::unreadable:
      return "unreadable";
    case EndCause::sent:
      return "sent";
    case EndCause::removed:
      return "removed";
    // Same pattern as the connection state: the fallthrough text doubles as this case's text.
    case EndCause::device:
      break;
  }
  return "device";
}

Json to_json(const SentCommand& sent) {
  Json out = Json::object();
  out["seq"] = sent.seq;
  out["command"] = sent.command;
  return out;
}

Json to_json(const CommandEnd& end) {
  Json out = Json::object();
  out["seq"] = end.seq;
  out["command"] = end.command;
  out["ok"] = end.ok;
  out["cause"] = to_text(end.cause);
  out["detail"] = end.detail;
  return out;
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
  // or_null does not fit here: it builds Json straight from the value, while these records are
  // converted by the one-argument to_json overloads above.
  out["lastEnd"] = s.last_end ? to_json(*s.last_end) : Json(nullptr);
  out["pending"] = s.pending ? to_json(*s.pending) : Json(nullptr);
  out["lastResponseSeq"] = or_null(s.last_response_seq);
  // Stays an empty array when no command has ended, and keeps the stored order, oldest first.
  Json ends = Json::array();
  for (const auto& end : s.recent_ends) ends.push_back(to_json(end));
  out["recentEnds"] = std::move(ends);
  return out;
}

}  // namespace zelvo::models
