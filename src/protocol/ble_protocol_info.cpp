/*
 * Builds a fixed description of the Bluetooth protocol as data and turns it into JSON.
 * ble_protocol_info() assembles it afresh from the constants, tables and prose of the unnamed
 * namespace, and the row builders copy their text into owned strings, so a result depends on
 * nothing that may go away. The to_json overloads then walk such a result, the outermost calling
 * the other two for its rows. There is no changing shared state and no call order to keep. Several
 * facts appear both in a table and in prose, so an edit to one has to be carried over by hand.
 */
#include "protocol/ble_protocol_info.hpp"

#include <string>

namespace zelvo::protocol {
namespace {

// Base of the characteristic UUIDs: characteristic_uuid overwrites the final two characters, so
// these must stay the last byte in hex. The prose below quotes shortened forms of these UUIDs and
// does not follow a change made here.
constexpr std::string_view kServiceUuid = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";

// The five payload shapes. The front end treats a command as taking arguments
// when its shape begins with "[ver=" and contains "[TLV", so these are exact.
constexpr std::string_view kFrameOnly = "[ver=0x01][op]";
// The "[TLV" in this text marks its commands as taking arguments; kFrameOnly starts with the same
// "[ver=" but has no TLV, so its commands count as taking none.
constexpr std::string_view kJson = "[ver=0x01][op][TLV 0x80 json_payload]";
// Opens a staged upload: the total length is announced before any data, the digest may be left
// out.
constexpr std::string_view kBegin = "[ver=0x01][op][TLV 0x40 total_len, optional TLV 0x43 sha256]";
// Carries one piece of a staged upload, with its sequence number in a TLV ahead of the data.
constexpr std::string_view kChunk = "[ver=0x01][op][TLV 0x41 seq][TLV 0x42 data]";
// The escape is an en dash, not a hyphen, so a search for the range typed with a plain hyphen does
// not find it.
constexpr std::string_view kDmx = "[ver=0x01][op][TLV 0x90\u20130x94 dmx_binary]";

// These describe the reply, not the request: SET_SHOW_CHUNK sends a chunk yet is kSingle, while
// GET_SYSTEM sends a bare frame and is kChunked.
constexpr bool kChunked = true;
constexpr bool kSingle = false;

// The service UUID with its last byte replaced.
std::string characteristic_uuid(std::string_view last_byte) {
  std::string uuid(kServiceUuid);
  // `last_byte` has to be exactly two hex digits: "04" turns the ending 0b00 into 0b04, while a
  // text of another length would change the length of the UUID.
  uuid.replace(uuid.size() - 2, 2, last_byte);
  return uuid;
}

// The last bytes run from 01 to 08 in row order. Each UUID is a temporary string passed as a view,
// which works because characteristic() copies it before the temporary ends.
std::vector<BleCharacteristicInfo> characteristics() {
  return {
      characteristic("DeviceInfo", characteristic_uuid("01"), "read (open)"),
      characteristic("AdoptControl", characteristic_uuid("02"), "write + notify (open)"),
      characteristic("Session", characteristic_uuid("03"), "write + notify (enc+auth)"),
      characteristic("Command", characteristic_uuid("04"), "write + notify (enc+auth)"),
      characteristic("Event", characteristic_uuid("05"), "notify (enc+auth)"),
      characteristic("PinMgmt", characteristic_uuid("06"), "write + notify (enc+auth+fresh-PIN-proof)"),
      characteristic("Diagnostics", characteristic_uuid("07"), "read + notify (enc+auth)"),
      characteristic("ProveIdentity", characteristic_uuid("08"), "write + notify (enc+auth)"),
  };
}

// The rows reach the JSON array in the order they are added here, grouped by category.
std::vector<BleProtocolCommand> commands() {
  std::vector<BleProtocolCommand> out;
  // Equals the number of add calls below, so the vector does not grow while it is filled. A count
  // that no longer matches costs at most some memory or a reallocation, not a row.
  out.reserve(90);
  std::string_view category;
  // `category` is captured by reference, so each assignment below holds for the add calls after it
  // until the next assignment. Moving a row to another block therefore changes its category.
  auto add = [&out, &category](std::string_view name, std::string_view shape, bool chunked) {
    out.push_back(command(name, category, shape, chunked));
  };

  category = "System and admin";
  add("GET_SYSTEM", kFrameOnly, kChunked);
  add("GET_CONTROLLER", kFrameOnly, kChunked);
  add("GET_DIAGNOSTICS", kFrameOnly, kChunked);
  add("GET_WARNINGS", kFrameOnly, kChunked);
  add("GET_TIME", kFrameOnly, kSingle);
  add("SET_TIME", kJson, kSingle);
  add("SET_NAME", kJson, kSingle);
  add("REBOOT", kFrameOnly, kSingle);
  add("CLOUD_STATUS", kFrameOnly, kSingle);
  add("GET_IOT_STATUS", kFrameOnly, kSingle);

  category = "PIN and bond";
  add("CHANGE_PIN", kJson, kSingle);
  add("CLEAR_CREDENTIALS", kFrameOnly, kSingle);

  category = "Show and trigger";
  add("GET_MD5S", kFrameOnly, kSingle);
  add("GET_SHOW", kFrameOnly, kChunked);
  add("GET_TRIGGER", kJson, kChunked);
  add("SET_TRIGGER", kJson, kSingle);
  add("RUN_TRIGGER", kJson, kSingle);
  // A staged upload takes four rows: BEGIN and CHUNK carry TLVs, END and CANCEL are bare frames.
  // SAVE_FILE, PROG_UPLOAD, OTA and SET_IOT_CREDS repeat the same pattern of shapes.
  add("SET_SHOW_BEGIN", kBegin, kSingle);
  add("SET_SHOW_CHUNK", kChunk, kSingle);
  add("SET_SHOW_END", kFrameOnly, kSingle);
  add("SET_SHOW_CANCEL", kFrameOnly, kSingle);

  category = "File I/O";
  add("LIST_FILES", kJson, kChunked);
  add("READ_FILE", kJson, kChunked);
  add("DELETE_FILE", kJson, kSingle);
  add("DELETE_MEDIA", kJson, kSingle);
  add("WRITE_FILE", kJson, kSingle);
  add("SELECT_FILE", kJson, kSingle);
  add("SAVE_FILE_BEGIN", kBegin, kSingle);
  add("SAVE_FILE_CHUNK", kChunk, kSingle);
  add("SAVE_FILE_END", kFrameOnly, kSingle);
  add("SAVE_FILE_CANCEL", kFrameOnly, kSingle);

  category = "Wi-Fi";
  add("GET_WIFI", kFrameOnly, kSingle);
  add("GET_WIFI_STATUS", kFrameOnly, kSingle);
  add("SET_WIFI", kJson, kSingle);
  add("SCAN_WIFI", kFrameOnly, kChunked);

  category = "Audio";
  add("PLAY_AUDIO", kJson, kSingle);
  add("STOP_AUDIO", kFrameOnly, kSingle);
  add("GET_AUDIO_STATE", kFrameOnly, kSingle);
  add("GET_VOLUME", kFrameOnly, kSingle);
  add("SET_VOLUME", kJson, kSingle);
  add("SET_BASS", kJson, kSingle);
  add("SET_TREBLE", kJson, kSingle);
  add("AMP_MODE", kJson, kSingle);

  category = "DMX";
  // The four effects carry binary TLVs instead of JSON; DMX_FX_OFF has no arguments and is a bare
  // frame.
  add("DMX_COLOR", kDmx, kSingle);
  add("DMX_DIM", kDmx, kSingle);
  add("DMX_FADE", kDmx, kSingle);
  add("DMX_STROBE", kDmx, kSingle);
  add("DMX_FX_OFF", kFrameOnly, kSingle);

  category = "Output";
  add("OUTPUT_ON", kJson, kSingle);
  add("OUTPUT_OFF", kJson, kSingle);
  add("OUTPUT_PULSE", kJson, kSingle);
  add("GET_OUTPUT_AMPERAGE", kFrameOnly, kSingle);
  add("GET_OUTPUT_SETTINGS", kFrameOnly, kSingle);
  add("ACK_FAULTS", kFrameOnly, kSingle);
  add("RESET_FAULT_COUNTS", kFrameOnly, kSingle);

  category = "LoRa mesh";
  add("GET_LORA", kFrameOnly, kSingle);
  add("GET_LORA_STATUS", kFrameOnly, kSingle);
  // Unlike GET_CONTROLLER and GET_SYSTEM in the first block, these two take JSON arguments; the
  // replies are chunked in both cases.
  add("LORA_GET_CONTROLLER", kJson, kChunked);
  add("LORA_GET_SYSTEM", kJson, kChunked);
  add("LORA_GET_IP", kJson, kSingle);
  add("SET_LORA", kJson, kSingle);
  add("LORA_PING", kJson, kSingle);

  category = "Programs";
  add("PROG_LIST", kFrameOnly, kSingle);
  add("PROG_DELETE", kJson, kSingle);
  add("PROG_TOGGLE", kJson, kSingle);
  add("PROG_STATUS", kFrameOnly, kSingle);
  add("PROG_UPLOAD_BEGIN", kBegin, kSingle);
  add("PROG_UPLOAD_CHUNK", kChunk, kSingle);
  add("PROG_UPLOAD_END", kFrameOnly, kSingle);
  add("PROG_UPLOAD_CANCEL", kFrameOnly, kSingle);

  category = "OTA";
  add("OTA_BEGIN", kBegin, kSingle);
  add("OTA_CHUNK", kChunk, kSingle);
  add("OTA_END", kFrameOnly, kSingle);
  add("OTA_CANCEL", kFrameOnly, kSingle);
  // Not a step of the staged upload above: it is one JSON frame with no chunks to follow.
  add("OTA_FROM_SD", kJson, kSingle);

  category = "IoT credentials";
  add("SET_HARDWARE_TOKEN", kJson, kSingle);
  add("SET_LAN_KEY", kJson, kSingle);
  add("SET_IOT_CREDS_BEGIN", kBegin, kSingle);
  add("SET_IOT_CREDS_CHUNK", kChunk, kSingle);
  add("SET_IOT_CREDS_END", kFrameOnly, kSingle);
  add("SET_IOT_CREDS_CANCEL", kFrameOnly, kSingle);

  category = "Motor";
  add("MOTOR_SET_ENABLE", kJson, kSingle);
  add("MOTOR_SET_SPEED", kJson, kSingle);
  add("MOTOR_SET_DIRECTION", kJson, kSingle);
  add("MOTOR_GET_STATUS", kFrameOnly, kSingle);
  add("MOTOR_SET_POT_MODE", kJson, kSingle);
  add("MOTOR_SET_AMP_LIMIT", kJson, kSingle);

  category = "Misc";
  add("GET_STORAGE", kFrameOnly, kSingle);
  add("STOP_ALL", kFrameOnly, kSingle);
  add("TEST_ALERT", kJson, kSingle);
  return out;
}

// Adjacent literals are joined without a separator, so each piece brings its own trailing space.
// The uploads named in the text are the families that have a _BEGIN row in commands(); a new
// family has to be added here and in session_notes() too.
constexpr std::string_view kCommandFormat =
    "Binary TLV frames on the Command characteristic (\u20260b04): `[ver=0x01][op][TLVs]`, "
    "\u2264244 B per frame. Replies arrive as one or more frames on the same characteristic; "
    "multi-frame replies are reassembled in TLV 0x81 seq order until TLV 0x82 final=0x01 "
    "terminates the response. Every reply embeds a ResultCode in TLV 0x00; JSON payloads ride "
    "TLV 0x80. Staged uploads (SET_SHOW / SAVE_FILE / OTA / PROG_UPLOAD / SET_IOT_CREDS) use the "
    "\u00a76.2 BEGIN \u2192 CHUNK \u2192 END/CANCEL envelope with TLV 0x40/0x41/0x42 framing.";

// The steps are in the order the host performs them, so their position carries meaning. The
// "eight" and the shortened UUIDs restate characteristics() and kServiceUuid.
std::vector<std::string> pairing_flow() {
  return {
      "Scan for the v1 Zelvo Management Service UUID (6e4f1a2c-\u2026-0b00) \u2014 devices in "
      "Adoption Mode advertise it openly.",
      "Connect and discover the eight v1 characteristics from \u00a71.",
      "Read DeviceInfo (\u20260b01) to confirm model / serial / firmware.",
      "Write AdoptControl::BeginAdopt (op 0x01) \u2014 the device enters LESC Passkey Entry "
      "pairing.",
      "Complete the BLE pairing prompt (six-digit PIN from the device).",
      "Write AdoptControl::CompleteAdopt (op 0x02) once the encrypted+authenticated link is up.",
      "Write Session::Start (op 0x01 on \u20260b03) \u2014 the device returns session_id and "
      "nonce.",
      "All subsequent app commands ride the Command characteristic (\u20260b04) under the v1 "
      "transport.",
  };
}

// A comma ends a note, while literals without one between them run together, so a dropped comma
// would silently merge two notes. The end marker "TLV 0x82 final=0x01" also stands in
// kCommandFormat and in completion_markers; the three have to agree.
std::vector<std::string> session_notes() {
  return {
      "AdoptControl is the only characteristic accessible on an open link; everything else "
      "requires enc+auth+bonded.",
      "Bonds are persisted in NimBLE; the host must keep its own bond record so it can "
      "re-establish the encrypted link after the OS keychain is wiped.",
      "AdoptControl::Reset (op 0x04, body TLV 0x10=\"RESET\") wipes all device bonds and re-arms "
      "Adoption Mode; the host MUST also clear its bond record.",
      "Chunked-response reassembly is keyed by the reply opcode \u2014 keep a per-command buffer "
      "until TLV 0x82 final=0x01 arrives.",
      "Staged uploads (SET_SHOW / SAVE_FILE / OTA / PROG_UPLOAD / SET_IOT_CREDS) MUST be aborted "
      "with the matching *Cancel opcode if the host hits an error mid-upload \u2014 leaving them "
      "open ties up firmware resources.",
      "Disconnect drops in-flight commands and any staged upload state; cached last-response "
      "payloads persist in the desktop for UI continuity.",
      "The v0 BLE service (12345678-\u2026-789abc) was removed from firmware in contracts v2.0.0 "
      "\u2014 desktop discovery MUST target the v1 service UUID only.",
  };
}

// Starting from an explicit array makes an empty list come out as an empty JSON array.
platform::json::Record string_list(const std::vector<std::string>& items) {
  platform::json::Record list = platform::json::Record::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

BleCharacteristicInfo characteristic(std::string_view name, std::string_view uuid,
                                     std::string_view role) {
  // The values follow the field order of the struct. All three are strings, so swapping two of
  // them would still compile.
  return {std::string(name), std::string(uuid), std::string(role)};
}

// `category` comes second here although the table's add takes only name, shape and flag; add fills
// it in from the current block.
BleProtocolCommand command(std::string_view name, std::string_view category,
                           std::string_view payload_shape, bool chunked_response) {
  return {std::string(name), std::string(category), std::string(payload_shape), chunked_response};
}

BleProtocolInfo ble_protocol_info() {
  // Designated initializers have to keep the declaration order of BleProtocolInfo. The statuses
  // are ordered by result code, from Ok at index 0 to TimeoutInProgress at index 14, so a name put
  // in the middle would shift those after it. chunked_responses is written out on its own, not
  // computed from the flags in commands(), so a change to one does not reach the other.
  return {
      .service_uuid = std::string(kServiceUuid),
      .characteristics = characteristics(),
      .commands = commands(),
      .statuses = {"Ok", "NotInAdoptionMode", "BondsFull", "PinRateLimited", "PinLockout",
                   "NotAuthorized", "StaleProof", "WeakPin", "InvalidSequence", "UnknownPeer",
                   "InternalError", "InvalidArgs", "ChunkOverflow", "ChunkSequenceError",
                   "TimeoutInProgress"},
      .chunked_responses = {"GET_SYSTEM", "GET_CONTROLLER", "GET_SHOW", "GET_TRIGGER",
                            "GET_DIAGNOSTICS", "LIST_FILES", "READ_FILE", "SCAN_WIFI",
                            "LORA_GET_SYSTEM", "LORA_GET_CONTROLLER"},
      .completion_markers = {"TLV 0x82 final=0x01"},
      .command_format = std::string(kCommandFormat),
      .pairing_flow = pairing_flow(),
      .session_notes = session_notes(),
  };
}

// The keys are assigned in field order, which is the order the header promises to the front end.
platform::json::Record to_json(const BleCharacteristicInfo& info) {
  platform::json::Record out = platform::json::Record::object();
  out["name"] = info.name;
  out["uuid"] = info.uuid;
  out["role"] = info.role;
  return out;
}

platform::json::Record to_json(const BleProtocolCommand& command) {
  platform::json::Record out = platform::json::Record::object();
  out["name"] = command.name;
  out["category"] = command.category;
  // From here the keys differ from the field names: camelCase in the JSON, snake_case in the
  // struct. Renaming a field must leave the key as it is.
  out["payloadShape"] = command.payload_shape;
  out["chunkedResponse"] = command.chunked_response;
  return out;
}

platform::json::Record to_json(const BleProtocolInfo& info) {
  // This local and `commands` below hide the functions of the same names, so inside this body they
  // mean the arrays being built.
  platform::json::Record characteristics = platform::json::Record::array();
  for (const auto& row : info.characteristics) characteristics.push_back(to_json(row));
  platform::json::Record commands = platform::json::Record::array();
  for (const auto& row : info.commands) commands.push_back(to_json(row));

  platform::json::Record out = platform::json::Record::object();
  out["serviceUuid"] = info.service_uuid;
  // The finished arrays are moved in rather than copied, so the two locals must not be read after
  // this.
  out["characteristics"] = std::move(characteristics);
  out["commands"] = std::move(commands);
  out["statuses"] = string_list(info.statuses);
  out["chunkedResponses"] = string_list(info.chunked_responses);
  out["completionMarkers"] = string_list(info.completion_markers);
  out["commandFormat"] = info.command_format;
  out["pairingFlow"] = string_list(info.pairing_flow);
  out["sessionNotes"] = string_list(info.session_notes);
  return out;
}

}  // namespace zelvo::protocol
