/*
 * Two constant tables are searched from the front by exact name: one gives a command's opcode, the
 * other the four opcodes of a staged upload. Both are built at compile time and nothing changes
 * them, so the lookups share no mutable state and need no order of calls. The command table's
 * array size is written out by hand and has to follow its rows: too many rows would not compile,
 * while too few would leave entries with an empty name and opcode 0 at the end.
 */
#include "v1_transport/opcodes.hpp"

#include <array>

namespace zelvo::v1_transport {
namespace {

// Gaps are deliberate: 0x25–0x29, 0x52–0x55, 0x74 and 0x76 are not assigned,
// and nothing maps below 0x09.
constexpr std::array<OpcodeEntry, 103> kOpcodes{{
    {"GET_SYSTEM", 0x09},
    {"GET_CONTROLLER", 0x0A},
    {"GET_DIAGNOSTICS", 0x0B},
    {"GET_TIME", 0x0C},
    {"SET_TIME", 0x0D},
    {"SET_NAME", 0x0E},
    {"REBOOT", 0x0F},
    {"CLOUD_STATUS", 0x10},
    {"GET_IOT_STATUS", 0x11},
    {"CHANGE_PIN", 0x12},
    {"CLEAR_CREDENTIALS", 0x13},
    {"GET_MD5S", 0x14},
    {"GET_SHOW", 0x15},
    {"GET_TRIGGER", 0x16},
    {"SET_TRIGGER", 0x17},
    {"RUN_TRIGGER", 0x18},
    {"SET_SHOW_BEGIN", 0x19},
    {"SET_SHOW_CHUNK", 0x1A},
    {"SET_SHOW_END", 0x1B},
    {"SET_SHOW_CANCEL", 0x1C},
    {"LIST_FILES", 0x1D},
    {"READ_FILE", 0x1E},
    {"WRITE_FILE", 0x1F},
    {"SELECT_FILE", 0x20},
    {"SAVE_FILE_BEGIN", 0x21},
    {"SAVE_FILE_CHUNK", 0x22},
    {"SAVE_FILE_END", 0x23},
    {"SAVE_FILE_CANCEL", 0x24},

    {"GET_WIFI", 0x2A},
    {"GET_WIFI_STATUS", 0x2B},
    {"SET_WIFI", 0x2C},
    {"SCAN_WIFI", 0x2D},
    {"PLAY_AUDIO", 0x2E},
    {"STOP_AUDIO", 0x2F},
    {"GET_AUDIO_STATE", 0x30},
    {"GET_VOLUME", 0x31},
    {"SET_VOLUME", 0x32},
    {"SET_BASS", 0x33},
    {"SET_TREBLE", 0x34},
    {"AMP_MODE", 0x35},
    {"DMX_COLOR", 0x36},
    {"DMX_DIM", 0x37},
    {"DMX_FADE", 0x38},
    {"DMX_STROBE", 0x39},
    {"DMX_FX_OFF", 0x3A},
    {"OUTPUT_ON", 0x3B},
    {"OUTPUT_OFF", 0x3C},
    {"OUTPUT_PULSE", 0x3D},
    {"GET_OUTPUT_AMPERAGE", 0x3E},
    {"GET_OUTPUT_SETTINGS", 0x3F},
    {"GET_LORA", 0x40},
    {"GET_LORA_STATUS", 0x41},
    {"LORA_GET_CONTROLLER", 0x42},
    {"LORA_GET_SYSTEM", 0x43},
    {"LORA_GET_IP", 0x44},
    {"PROG_LIST", 0x45},
    {"PROG_DELETE", 0x46},
    {"PROG_TOGGLE", 0x47},
    {"PROG_STATUS", 0x48},
    {"PROG_UPLOAD_BEGIN", 0x49},
    {"PROG_UPLOAD_CHUNK", 0x4A},
    {"PROG_UPLOAD_END", 0x4B},
    {"PROG_UPLOAD_CANCEL", 0x4C},
    {"OTA_BEGIN", 0x4D},
    {"OTA_CHUNK", 0x4E},
    {"OTA_END", 0x4F},
    {"OTA_CANCEL", 0x50},
    {"OTA_FROM_SD", 0x51},

    {"GET_BUILD_INFO", 0x56},
    {"GET_STORAGE", 0x57},
    {"STOP_ALL", 0x58},
    {"TEST_ALERT", 0x59},
    {"OUTPUT_PWM", 0x5A},
    {"LED_SET_STATE", 0x5B},
    {"LED_SET_PATTERN", 0x5C},
    {"LED_SPEED", 0x5D},
    {"GET_LED_STATE", 0x5E},
    {"LED_SET_PIXEL", 0x5F},
    {"GET_NVS", 0x60},
    {"SET_OUTPUT_SETTINGS", 0x61},
    {"MOTOR_SET_ENABLE", 0x62},
    {"MOTOR_SET_SPEED", 0x63},
    {"MOTOR_SET_DIRECTION", 0x64},
    {"MOTOR_GET_STATUS", 0x65},
    {"MOTOR_SET_POT_MODE", 0x66},
    {"GET_WARNINGS", 0x67},
    {"SET_LORA", 0x68},
    {"LORA_PING", 0x69},
    {"LED_SET_COUNT", 0x6A},
    {"MOTOR_SET_AMP_LIMIT", 0x6B},
    {"GET_MESH_CONFIG", 0x6C},
    {"SET_MESH_CONFIG", 0x6D},
    {"MESH_QUERY_SLAVE", 0x6E},
    {"MESH_SEND_CMD", 0x6F},
    {"OTA_BEGIN_URL", 0x70},
    {"START_IOT_PROVISIONING", 0x71},
    {"LED_ON", 0x72},
    {"SET_LAN_KEY", 0x73},

    {"SET_HARDWARE_TOKEN", 0x75},

    {"DELETE_FILE", 0x77},
    {"DELETE_MEDIA", 0x78},
    {"ACK_FAULTS", 0x79},
    {"RESET_FAULT_COUNTS", 0x7A},
}};

// A family name is the common prefix of its commands and is no command itself: "OTA" is found here
// but not in the command table, and "OTA_BEGIN" the other way round.
struct Family {
  std::string_view name;
  StagedUploadOps ops;
};

// Each row is filled by position as begin, chunk, end, cancel, so the order of the numbers
// matters. They repeat the command table's values, as 0x19 to 0x1C do for SET_SHOW_BEGIN to
// SET_SHOW_CANCEL, and nothing checks that the two agree.
constexpr std::array<Family, 4> kFamilies{{
    {"OTA", {0x4D, 0x4E, 0x4F, 0x50}},
    {"SET_SHOW", {0x19, 0x1A, 0x1B, 0x1C}},
    {"SAVE_FILE", {0x21, 0x22, 0x23, 0x24}},
    {"PROG_UPLOAD", {0x49, 0x4A, 0x4B, 0x4C}},
}};

}  // namespace

// The span refers to an array that lasts as long as the program, so callers may keep it.
std::span<const OpcodeEntry> opcode_table() { return kOpcodes; }

// An unknown name gives an empty optional rather than a reserved opcode. An empty name also finds
// nothing, because every row has a name.
std::optional<std::uint8_t> opcode_for_command(std::string_view name) {
  for (const OpcodeEntry& entry : kOpcodes) {
    if (entry.name == name) return entry.opcode;
  }
  return std::nullopt;
}

// The four opcodes are returned by value, so a caller's copy does not depend on the table.
std::optional<StagedUploadOps> staged_upload_ops_for_command(std::string_view name) {
  for (const Family& family : kFamilies) {
    if (family.name == name) return family.ops;
  }
  return std::nullopt;
}

}  // namespace zelvo::v1_transport
