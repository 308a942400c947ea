/*
 * Pins the BLE protocol catalogue to exact contents, both as the struct from ble_protocol_info()
 * and as the JSON that to_json makes of it. The JSON tests fix key order, row counts and compact
 * output, while the struct tests check names, UUIDs, payload shapes and texts byte by byte. Two
 * tests compare the catalogue with the opcode table and the result code names, so a change on
 * either side shows up here. The tests share no state; each one fetches the catalogue anew.
 */
#include "protocol/ble_protocol_info.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "adoption/framing/result_code.hpp"
#include "platform/json/json.hpp"
#include "v1_transport/opcodes.hpp"

namespace zelvo::protocol {
namespace {

using platform::json::Record;

// Keeps the keys in the order the record yields them, so comparing with a vector checks the order
// as well as the names.
std::vector<std::string> keys_of(const Record& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(BleProtocolInfo, TopLevelKeysInOrderAndCounts) {
  const Record json = to_json(ble_protocol_info());
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"serviceUuid", "characteristics", "commands",
                                                     "statuses", "chunkedResponses",
                                                     "completionMarkers", "commandFormat",
                                                     "pairingFlow", "sessionNotes"}));
  EXPECT_EQ(json["serviceUuid"], "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00");
  // The counts are written out as numbers, so adding or removing a row means changing them here
  // too; the 90 commands are counted again in NewOnEveryCall.
  EXPECT_EQ(json["characteristics"].size(), 8u);
  EXPECT_EQ(json["commands"].size(), 90u);
  EXPECT_EQ(json["statuses"].size(), 15u);
  EXPECT_EQ(json["chunkedResponses"].size(), 10u);
  EXPECT_EQ(json["completionMarkers"], Record::array({"TLV 0x82 final=0x01"}));
  EXPECT_EQ(json["pairingFlow"].size(), 8u);
  EXPECT_EQ(json["sessionNotes"].size(), 7u);
}

TEST(BleProtocolInfo, RowsAreCompactRecordsInFieldOrder) {
  const Record json = to_json(ble_protocol_info());
  // Comparing the dumped text, not the fields, also catches a changed key order or added
  // whitespace. The first and last rows mark both ends of the command list.
  EXPECT_EQ(platform::json::dump_record(json["commands"].front()),
            R"({"name":"GET_SYSTEM","category":"System and admin","payloadShape":"[ver=0x01][op]","chunkedResponse":true})");
  EXPECT_EQ(platform::json::dump_record(json["commands"].back()),
            R"({"name":"TEST_ALERT","category":"Misc","payloadShape":"[ver=0x01][op][TLV 0x80 json_payload]","chunkedResponse":false})");
  // The raw string needs the delimiter j because the role ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(platform::json::dump_record(json["characteristics"][7]),
            R"j({"name":"ProveIdentity","uuid":"6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b08","role":"write + notify (enc+auth)"})j");
  const std::string text = platform::json::dump_record(json);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"j({"serviceUuid":"6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00","characteristics":[{"name":"DeviceInfo",)j"));
}

TEST(BleProtocolInfo, Characteristics) {
  const auto info = ble_protocol_info();
  const std::vector<std::string> names{"DeviceInfo", "AdoptControl", "Session",     "Command",
                                       "Event",      "PinMgmt",      "Diagnostics", "ProveIdentity"};
  // The loop indexes both lists with the same i, so a length mismatch has to end the test here.
  ASSERT_EQ(info.characteristics.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& row = info.characteristics[i];
    EXPECT_EQ(row.name, names[i]);
    ASSERT_EQ(row.uuid.size(), 36u) << row.name;
    // The first 34 of the 36 characters are shared with the service UUID, and the last two hold
    // the row number counted from 1: DeviceInfo ends in 01 and ProveIdentity, at index 7, in 08.
    // The "0" prefix limits this check to nine rows.
    EXPECT_EQ(row.uuid.substr(0, 34), info.service_uuid.substr(0, 34)) << row.name;
    EXPECT_EQ(row.uuid.substr(34), "0" + std::to_string(i + 1)) << row.name;
  }
  EXPECT_EQ(info.characteristics[5].role, "write + notify (enc+auth+fresh-PIN-proof)");
}

TEST(BleProtocolInfo, CommandsByCategoryWithExactShapes) {
  const auto info = ble_protocol_info();
  const std::string frame_only = "[ver=0x01][op]";
  const std::string json = "[ver=0x01][op][TLV 0x80 json_payload]";
  const std::string begin = "[ver=0x01][op][TLV 0x40 total_len, optional TLV 0x43 sha256]";
  const std::string chunk = "[ver=0x01][op][TLV 0x41 seq][TLV 0x42 data]";
  // The literal is split after the en dash because a hex escape takes in every hex digit that
  // follows: unsplit, \x93 would run on into the 0 of 0x94.
  const std::string dmx = "[ver=0x01][op][TLV 0x90\xE2\x80\x93" "0x94 dmx_binary]";  // en dash
  const std::set<std::string> shapes{frame_only, json, begin, chunk, dmx};

  std::vector<std::string> categories;
  std::set<std::string> names;
  for (const auto& c : info.commands) {
    EXPECT_TRUE(shapes.contains(c.payload_shape)) << c.name << ": " << c.payload_shape;
    // insert() reports false in second for a name already present, so a duplicate is named in the
    // failure message.
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
    // Records a category only when it differs from the one before. If a category's rows were split
    // into two groups, it would be listed twice and the comparison after the loop would fail.
    if (categories.empty() || categories.back() != c.category) categories.push_back(c.category);
    // The staged and DMX shapes sit exactly on the names that carry such frames.
    EXPECT_EQ(c.payload_shape == begin, c.name.ends_with("_BEGIN")) << c.name;
    // Comparing two truth values checks both directions: a _CHUNK command with another shape
    // fails, and so does the chunk shape on any other name.
    EXPECT_EQ(c.payload_shape == chunk, c.name.ends_with("_CHUNK")) << c.name;
    // DMX_FX_OFF is the one DMX command without the binary payload.
    EXPECT_EQ(c.payload_shape == dmx, c.category == "DMX" && c.name != "DMX_FX_OFF") << c.name;
  }
  // Category by category, each appearing once.
  EXPECT_EQ(categories, (std::vector<std::string>{"System and admin", "PIN and bond", "Show and trigger",
                                                  "File I/O", "Wi-Fi", "Audio", "DMX", "Output",
                                                  "LoRa mesh", "Programs", "OTA", "IoT credentials",
                                                  "Motor", "Misc"}));
}

// The catalogue is returned as it stands even where the opcode table differs:
// these are the known differences and the only ones.
TEST(BleProtocolInfo, DiffersFromTheOpcodeTableOnlyWhereKnown) {
  const auto info = ble_protocol_info();
  std::set<std::string> listed;
  std::set<std::string> without_opcode;
  for (const auto& c : info.commands) {
    listed.insert(c.name);
    if (!v1_transport::opcode_for_command(c.name)) without_opcode.insert(c.name);
  }
  // Exact sets make this fail in both directions: when a new difference appears, and when a known
  // one is resolved but still listed here.
  EXPECT_EQ(without_opcode, (std::set<std::string>{"SET_IOT_CREDS_BEGIN", "SET_IOT_CREDS_CHUNK",
                                                   "SET_IOT_CREDS_END", "SET_IOT_CREDS_CANCEL"}));
  std::set<std::string> unlisted;
  // The opposite direction: names the opcode table has but the catalogue does not list.
  for (const auto& entry : v1_transport::opcode_table()) {
    if (!listed.contains(std::string(entry.name))) unlisted.insert(std::string(entry.name));
  }
  EXPECT_EQ(unlisted, (std::set<std::string>{
                          "GET_BUILD_INFO", "OUTPUT_PWM", "LED_SET_STATE", "LED_SET_PATTERN",
                          "LED_SPEED", "GET_LED_STATE", "LED_SET_PIXEL", "GET_NVS",
                          "SET_OUTPUT_SETTINGS", "LED_SET_COUNT", "GET_MESH_CONFIG",
                          "SET_MESH_CONFIG", "MESH_QUERY_SLAVE", "MESH_SEND_CMD", "OTA_BEGIN_URL",
                          "START_IOT_PROVISIONING", "LED_ON"}));

  // Flagged commands and the chunked list agree except for GET_WARNINGS.
  std::set<std::string> flagged;
  for (const auto& c : info.commands) {
    if (c.chunked_response) flagged.insert(c.name);
  }
  std::set<std::string> chunked(info.chunked_responses.begin(), info.chunked_responses.end());
  // The set drops repeats, so equal sizes mean that the list holds no duplicates.
  EXPECT_EQ(chunked.size(), info.chunked_responses.size());
  // Adding the one exception to the list makes the sets equal: ten chunked responses plus
  // GET_WARNINGS give eleven flagged commands.
  chunked.insert("GET_WARNINGS");
  EXPECT_EQ(flagged, chunked);
}

TEST(BleProtocolInfo, StatusesAreTheFirstFifteenResultCodeNames) {
  const auto info = ble_protocol_info();
  ASSERT_EQ(info.statuses.size(), 15u);
  // The position in the list is the code, so index 0 has to carry the name of result code 0, up to
  // index 14. The length is asserted first because the loop indexes without a check.
  for (std::uint8_t code = 0; code < 15; ++code) {
    EXPECT_EQ(info.statuses[code],
              adoption::framing::result_code_name(*adoption::framing::result_code_from_byte(code)));
  }
}

TEST(BleProtocolInfo, TextsToTheByte) {
  const auto info = ble_protocol_info();
  // size() counts bytes, not characters: the section sign takes two bytes in UTF-8, and the
  // ellipsis, arrows and dashes take three each.
  EXPECT_EQ(info.command_format.size(), 511u);
  EXPECT_TRUE(info.command_format.starts_with(
      "Binary TLV frames on the Command characteristic (\xE2\x80\xA6" "0b04): `[ver=0x01][op][TLVs]`, "
      "\xE2\x89\xA4" "244 B per frame."));
  EXPECT_TRUE(info.command_format.ends_with(
      "use the \xC2\xA7" "6.2 BEGIN \xE2\x86\x92 CHUNK \xE2\x86\x92 END/CANCEL envelope with TLV "
      "0x40/0x41/0x42 framing."));
  EXPECT_EQ(info.session_notes[2],
            "AdoptControl::Reset (op 0x04, body TLV 0x10=\"RESET\") wipes all device bonds and "
            "re-arms Adoption Mode; the host MUST also clear its bond record.");
  EXPECT_EQ(info.session_notes[2].size(), 144u);
  EXPECT_EQ(info.pairing_flow.front(),
            "Scan for the v1 Zelvo Management Service UUID (6e4f1a2c-\xE2\x80\xA6-0b00) \xE2\x80\x94 "
            "devices in Adoption Mode advertise it openly.");
  EXPECT_EQ(info.session_notes.back(),
            "The v0 BLE service (12345678-\xE2\x80\xA6-789abc) was removed from firmware in contracts "
            "v2.0.0 \xE2\x80\x94 desktop discovery MUST target the v1 service UUID only.");
  // No stand-ins for the typographic characters crept in.
  for (const auto& texts : {info.pairing_flow, info.session_notes, std::vector{info.command_format}}) {
    // Wrapping the single command_format string in a vector lets the three texts go through one
    // loop.
    for (const auto& t : texts) {
      EXPECT_EQ(t.find("..."), std::string::npos) << t;
      EXPECT_EQ(t.find("->"), std::string::npos) << t;
      EXPECT_EQ(t.find(" - "), std::string::npos) << t;
    }
  }
}

TEST(BleProtocolInfo, NewOnEveryCall) {
  // Emptying one result must not show in the next, which would happen if callers shared one
  // catalogue.
  auto first = ble_protocol_info();
  first.commands.clear();
  EXPECT_EQ(ble_protocol_info().commands.size(), 90u);
  EXPECT_EQ(to_json(ble_protocol_info()), to_json(ble_protocol_info()));
}

}  // namespace
}  // namespace zelvo::protocol
