/*
 * Pins down the JSON that to_json makes of device sessions, scan snapshots and app capabilities:
 * which keys appear, in what order, and what becomes of values that were not set. Each test fills
 * a struct, converts it, and compares the result both by value and, through keys_of, by the
 * sequence of its keys. The expected sequences are not alphabetical, so they hold only while Json
 * keeps the order in which to_json inserts keys. Adding, dropping or moving a key in to_json
 * therefore means changing the lists here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "models/app_capabilities.hpp"
#include "models/ble_device_session.hpp"
#include "models/ble_scan_snapshot.hpp"

namespace zelvo::models {
namespace {

// Walks the object in its own iteration order, without sorting, so comparing the result with a
// list checks order, missing keys and surplus keys at once.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Only device_id is set, so everything else shows what a fresh session reports. The key list is
// compared whole: an unset value may not shorten the object.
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
                                                     "lastEnd",
                                                     "pending",
                                                     "lastResponseSeq",
                                                     "recentEnds"}));
  // at() throws on a key that is not there, so each of these must be present and hold null;
  // leaving an unset value out would fail too.
  for (const char* key : {"name", "pendingCommand", "bufferedResponseKind", "lastResponseCommand",
                          "lastResponsePayload", "lastSeenRssi", "earlyDataPayload", "lastEnd", "pending",
                          "lastResponseSeq"}) {
    EXPECT_TRUE(json.at(key).is_null()) << key;
  }
  // Enums and counters have no unset state in the output: a fresh session reports a word or 0
  // here, not null.
  EXPECT_EQ(json.at("status"), "adopt");
  EXPECT_EQ(json.at("connectionState"), "disconnected");
  EXPECT_EQ(json.at("protocolFormat"), "json");
  EXPECT_EQ(json.at("characteristicCount"), 0);
  EXPECT_EQ(json.at("replyCount"), 0);
  EXPECT_EQ(json.at("endCount"), 0);
  // A list without entries is an empty array, unlike the unset single values above, so a reader
  // can loop over it without a null check.
  EXPECT_EQ(json.at("recentEnds"), Json::array());
}

// Each end names its number, word, outcome, cause and detail, in that order,
// and every cause has its own word.
TEST(BleDeviceSessionJson, EndsAndThePendingCommandCarryTheirNumbers) {
  // The loop checks only the causes listed, so a new EndCause needs its own row here.
  const std::pair<EndCause, const char*> causes[] = {
      {EndCause::device, "device"},   {EndCause::replaced, "replaced"},     {EndCause::link, "link"},
      {EndCause::timeout, "timeout"}, {EndCause::refused, "refused"},       {EndCause::oversized, "oversized"},
      {EndCause::unreadable, "unreadable"}, {EndCause::sent, "sent"},     {EndCause::removed, "removed"},
  };
  for (const auto& [cause, word] : causes) EXPECT_EQ(to_text(cause), word);

  // The pending command has number 9 and the answered one 7, though both are GET_SHOW. With equal
  // numbers, a mix-up between pending and lastResponseSeq would go unnoticed.
  BleDeviceSession s{.device_id = "A1"};
  s.pending_command = "GET_SHOW";
  s.pending = SentCommand{9, "GET_SHOW"};
  s.last_response_command = "GET_SHOW";
  s.last_response_seq = 7;
  const CommandEnd replaced{7, "GET_SHOW", false, EndCause::replaced, "GET_SHOW was given up unanswered"};
  // The same end goes in as the newest recent one and as the last one, so the two can be compared
  // as whole objects below. The entry before it, number 6, differs in outcome and cause, which
  // shows that list order is kept.
  s.recent_ends = {CommandEnd{6, "OUTPUT_ON", true, EndCause::sent, ""}, replaced};
  s.last_end = replaced;
  const Json json = to_json(s);
  EXPECT_EQ(json.at("pending"), Json({{"seq", 9}, {"command", "GET_SHOW"}}));
  EXPECT_EQ(keys_of(json.at("pending")), (std::vector<std::string>{"seq", "command"}));
  EXPECT_EQ(json.at("lastResponseSeq"), 7);
  ASSERT_EQ(json.at("recentEnds").size(), 2u);
  EXPECT_EQ(json.at("recentEnds")[1], json.at("lastEnd"));
  EXPECT_EQ(keys_of(json.at("lastEnd")), (std::vector<std::string>{"seq", "command", "ok", "cause", "detail"}));
  EXPECT_EQ(json.at("lastEnd").at("seq"), 7);
  EXPECT_EQ(json.at("lastEnd").at("cause"), "replaced");
  EXPECT_EQ(json.at("recentEnds")[0].at("cause"), "sent");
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
  // get<int>() would also convert a floating-point number, so the integer type is checked first.
  ASSERT_TRUE(json.at("lastSeenRssi").is_number_integer());
  EXPECT_EQ(json.at("lastSeenRssi").get<int>(), -70);
  EXPECT_EQ(json.at("pendingCommand"), "GET_SYSTEM");
  // The Json made above is a copy of the state at that time; the changed session has to be
  // converted again.
  s.connection_state = BleConnectionState::connected;
  EXPECT_EQ(to_json(s).at("connectionState"), "connected");
  EXPECT_EQ(s.label(), "ZELVO-4F2A");
  // With a name the label is the name; once that is reset it falls back to the device id, here
  // from "ZELVO-4F2A" to "B2".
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
  // One migration from "old" to "new", the old id being the key; it comes out as an object with
  // that single member.
  snap.device_id_migrations = {{"old", "new"}};
  snap.pin_required_device_ids = {"P"};
  const Json json = to_json(snap);
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"isScanning", "transportReady", "scanRequestCount", "pendingSessionCount",
                                      "lastEvent", "discoveredDevices", "deviceIdMigrations", "pinRequiredDeviceIds"}));
  EXPECT_EQ(json.at("discoveredDevices").size(), 1u);
  // 27 is the number of keys listed in the first session test: sessions nested in a snapshot are
  // written in full, not shortened. A new session key changes both places.
  EXPECT_EQ(json.at("discoveredDevices")[0].size(), 27u);
  // A braced pair that starts with a string is read by Json as an object member, giving {"old":
  // "new"}. The list of ids is spelled Json::array so that it cannot be taken for anything but an
  // array.
  EXPECT_EQ(json.at("deviceIdMigrations"), Json({{"old", "new"}}));
  EXPECT_EQ(json.at("pinRequiredDeviceIds"), Json::array({"P"}));

  EXPECT_FALSE(json.contains("sent"));  // only a send's answer carries it

  snap.sent = SentCommand{12, "GET_SYSTEM"};
  const Json answer = to_json(snap);
  // The additional key goes behind the eight fixed ones, so their order is the same with and
  // without it.
  EXPECT_EQ(keys_of(answer).back(), "sent");
  EXPECT_EQ(answer.at("sent"), Json({{"seq", 12}, {"command", "GET_SYSTEM"}}));

  // A default snapshot still has to give each container its own shape, [] for the two lists and {}
  // for the migrations, rather than null.
  const Json empty = to_json(BleScanSnapshot{});
  EXPECT_TRUE(empty.at("discoveredDevices").is_array());
  EXPECT_TRUE(empty.at("deviceIdMigrations").is_object());
  EXPECT_TRUE(empty.at("pinRequiredDeviceIds").is_array());
}

TEST(AppCapabilitiesJson, KeysInOrder) {
  // The values are matched to fields by position, so reordering the fields of AppCapabilities or
  // of its transport entry changes what this line means. Only the keys are checked below, so short
  // filler values will do.
  AppCapabilities caps{"App", "0.1.0", {{"ble", "Bluetooth LE", true, "now", "s"}}, "m"};
  const Json json = to_json(caps);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"appName", "appVersion", "transports", "nextMilestone"}));
  EXPECT_EQ(keys_of(json.at("transports")[0]),
            (std::vector<std::string>{"kind", "label", "ready", "phase", "summary"}));
}

}  // namespace
}  // namespace zelvo::models
