#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/app_capabilities.hpp"
#include "models/ble_device_session.hpp"
#include "models/ble_scan_snapshot.hpp"

namespace zelvo::models {
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(BleDeviceSessionJson, AlwaysAllKeysInOrderWithNullsForAbsentValues) {
  BleDeviceSession bare;
  bare.device_id = "A1";
  const Json json = to_json(bare);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"deviceId",
                                                     "name",
                                                     "status",
                                                     "connectionState",
                                                     "serviceDiscovered",
                                                     "characteristicCount",
                                                     "commandCharacteristicReady",
                                                     "dataCharacteristicReady",
                                                     "statusCharacteristicReady",
                                                     "notificationsSubscribed",
                                                     "v1CommandCharacteristicReady",
                                                     "v1EventCharacteristicReady",
                                                     "pendingCommand",
                                                     "bufferedResponseKind",
                                                     "lastResponseCommand",
                                                     "lastResponsePayload",
                                                     "lastSeenRssi",
                                                     "earlyDataPayload",
                                                     "earlyOk",
                                                     "protocolFormat",
                                                     "isAdoptionProtocol",
                                                     "replyCount",
                                                     "endCount",
                                                     "lastEnd"}));
  for (const char* key : {"name", "pendingCommand", "bufferedResponseKind", "lastResponseCommand",
                          "lastResponsePayload", "lastSeenRssi", "earlyDataPayload", "lastEnd"}) {
    EXPECT_TRUE(json.at(key).is_null()) << key;
  }
  EXPECT_EQ(json.at("status"), "adopt");
  EXPECT_EQ(json.at("connectionState"), "disconnected");
  EXPECT_EQ(json.at("protocolFormat"), "json");
  EXPECT_EQ(json.at("characteristicCount"), 0);
  EXPECT_EQ(json.at("replyCount"), 0);
  EXPECT_EQ(json.at("endCount"), 0);
}

// The same command ended the same way twice is two ends by the count; the
// last end is an object of its word, outcome and detail, in that order.
TEST(BleDeviceSessionJson, EveryEndRaisesTheEndCountAndNamesTheLastEnd) {
  BleDeviceSession s{.device_id = "A1"};
  record_end(s, "OUTPUT_ON", true);
  const Json first = to_json(s);
  record_end(s, "OUTPUT_ON", true);
  EXPECT_EQ(first.at("endCount"), 1);
  EXPECT_EQ(to_json(s).at("endCount"), 2);
  EXPECT_EQ(to_json(s).at("lastEnd"), first.at("lastEnd"));
  EXPECT_EQ(keys_of(first.at("lastEnd")), (std::vector<std::string>{"command", "ok", "detail"}));
  EXPECT_EQ(first.at("lastEnd").at("detail"), "");

  record_end(s, "SET_VOLUME", false, "Porch reported an error while handling SET_VOLUME.");
  const Json failed = to_json(s).at("lastEnd");
  EXPECT_EQ(failed.at("command"), "SET_VOLUME");
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_EQ(failed.at("detail"), "Porch reported an error while handling SET_VOLUME.");
  // A reply alone ends nothing: progress is recorded without an end.
  record_reply(s, "OTA_BEGIN", R"({"status":"progress"})");
  EXPECT_EQ(s.end_count, 3u);
}

TEST(BleDeviceSessionJson, EveryRecordedReplyRaisesTheCountEvenWhenTheTextRepeats) {
  BleDeviceSession s{.device_id = "A1"};
  record_reply(s, "GET_TRIGGER", R"({"triggers":[]})");
  const Json first = to_json(s);
  record_reply(s, "GET_TRIGGER", R"({"triggers":[]})");
  const Json second = to_json(s);
  EXPECT_EQ(first.at("lastResponsePayload"), second.at("lastResponsePayload"));
  EXPECT_EQ(first.at("replyCount"), 1);
  EXPECT_EQ(second.at("replyCount"), 2);
  EXPECT_NE(first, second);
  record_reply(s, "SET_TIME", std::nullopt);  // a bare acknowledgement
  EXPECT_EQ(s.reply_count, 3u);
  EXPECT_EQ(s.last_response_command, "SET_TIME");
  EXPECT_FALSE(s.last_response_payload);
}

TEST(BleDeviceSessionJson, PresentValuesAndEnumTexts) {
  BleDeviceSession s;
  s.device_id = "B2";
  s.name = "ZELVO-4F2A";
  s.status = BleDeviceStatus::managed;
  s.connection_state = BleConnectionState::connecting;
  s.last_seen_rssi = -70;
  s.pending_command = "GET_SYSTEM";
  const Json json = to_json(s);
  EXPECT_EQ(json.at("name"), "ZELVO-4F2A");
  EXPECT_EQ(json.at("status"), "managed");
  EXPECT_EQ(json.at("connectionState"), "connecting");
  ASSERT_TRUE(json.at("lastSeenRssi").is_number_integer());
  EXPECT_EQ(json.at("lastSeenRssi").get<int>(), -70);
  EXPECT_EQ(json.at("pendingCommand"), "GET_SYSTEM");
  s.connection_state = BleConnectionState::connected;
  EXPECT_EQ(to_json(s).at("connectionState"), "connected");
  EXPECT_EQ(s.label(), "ZELVO-4F2A");
  s.name.reset();
  EXPECT_EQ(s.label(), "B2");
}

TEST(BleScanSnapshotJson, KeysInOrderAndNestedShapes) {
  BleScanSnapshot snap;
  snap.is_scanning = true;
  snap.scan_request_count = 3;
  snap.pending_session_count = 1;
  snap.last_event = "x";
  snap.discovered_devices.push_back(BleDeviceSession{.device_id = "A"});
  snap.device_id_migrations = {{"old", "new"}};
  snap.pin_required_device_ids = {"P"};
  const Json json = to_json(snap);
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"isScanning", "transportReady", "scanRequestCount", "pendingSessionCount",
                                      "lastEvent", "discoveredDevices", "deviceIdMigrations", "pinRequiredDeviceIds"}));
  EXPECT_EQ(json.at("discoveredDevices").size(), 1u);
  EXPECT_EQ(json.at("discoveredDevices")[0].size(), 24u);
  EXPECT_EQ(json.at("deviceIdMigrations"), Json({{"old", "new"}}));
  EXPECT_EQ(json.at("pinRequiredDeviceIds"), Json::array({"P"}));

  const Json empty = to_json(BleScanSnapshot{});
  EXPECT_TRUE(empty.at("discoveredDevices").is_array());
  EXPECT_TRUE(empty.at("deviceIdMigrations").is_object());
  EXPECT_TRUE(empty.at("pinRequiredDeviceIds").is_array());
}

TEST(AppCapabilitiesJson, KeysInOrder) {
  AppCapabilities caps{"App", "0.1.0", {{"ble", "Bluetooth LE", true, "now", "s"}}, "m"};
  const Json json = to_json(caps);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"appName", "appVersion", "transports", "nextMilestone"}));
  EXPECT_EQ(keys_of(json.at("transports")[0]),
            (std::vector<std::string>{"kind", "label", "ready", "phase", "summary"}));
}

}  // namespace
}  // namespace zelvo::models
