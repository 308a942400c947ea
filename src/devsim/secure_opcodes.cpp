/*
 * Turns a one-byte secure opcode into its command name, or into nothing when the opcode has none.
 * The names lie in dense arrays, one for each unbroken stretch of opcodes, and a name's position
 * alone decides its opcode. A run table ties each array to its first opcode, and the lookup walks
 * that table. All of it is constant data, so a returned view stays valid for the whole program.
 */
#include "devsim/secure_opcodes.hpp"

#include <array>

namespace zelvo::devsim {

namespace {

// Consecutive opcodes from `first`.
struct Run {
  std::uint8_t first;
  const std::string_view* names;
  std::size_t count;
};

constexpr std::string_view kFrom09[] = {
    "GET_SYSTEM",      "GET_CONTROLLER",  "GET_DIAGNOSTICS",   "GET_TIME",         "SET_TIME",
    "SET_NAME",        "REBOOT",          "CLOUD_STATUS",      "GET_IOT_STATUS",   "CHANGE_PIN",
    "CLEAR_CREDENTIALS", "GET_MD5S",      "GET_SHOW",          "GET_TRIGGER",      "SET_TRIGGER",
    "RUN_TRIGGER",     "SET_SHOW_BEGIN",  "SET_SHOW_CHUNK",    "SET_SHOW_END",     "SET_SHOW_CANCEL",
    "LIST_FILES",      "READ_FILE",       "WRITE_FILE",        "SELECT_FILE",      "SAVE_FILE_BEGIN",
    "SAVE_FILE_CHUNK", "SAVE_FILE_END",   "SAVE_FILE_CANCEL"};
constexpr std::string_view kFrom2A[] = {
    "GET_WIFI",        "GET_WIFI_STATUS", "SET_WIFI",          "SCAN_WIFI",        "PLAY_AUDIO",
    "STOP_AUDIO",      "GET_AUDIO_STATE", "GET_VOLUME",        "SET_VOLUME",       "SET_BASS",
    "SET_TREBLE",      "AMP_MODE",        "DMX_COLOR",         "DMX_DIM",          "DMX_FADE",
    "DMX_STROBE",      "DMX_FX_OFF",      "OUTPUT_ON",         "OUTPUT_OFF",       "OUTPUT_PULSE",
    "GET_OUTPUT_AMPERAGE", "GET_OUTPUT_SETTINGS", "GET_LORA",  "GET_LORA_STATUS",  "LORA_GET_CONTROLLER",
    "LORA_GET_SYSTEM", "LORA_GET_IP",     "PROG_LIST",         "PROG_DELETE",      "PROG_TOGGLE",
    "PROG_STATUS",     "PROG_UPLOAD_BEGIN", "PROG_UPLOAD_CHUNK", "PROG_UPLOAD_END", "PROG_UPLOAD_CANCEL",
    "OTA_BEGIN",       "OTA_CHUNK",       "OTA_END",           "OTA_CANCEL",       "OTA_FROM_SD"};
constexpr std::string_view kFrom56[] = {
    "GET_BUILD_INFO",  "GET_STORAGE",     "STOP_ALL",          "TEST_ALERT",       "OUTPUT_PWM",
    "LED_SET_STATE",   "LED_SET_PATTERN", "LED_SPEED",         "GET_LED_STATE",    "LED_SET_PIXEL",
    "GET_NVS",         "SET_OUTPUT_SETTINGS", "MOTOR_SET_ENABLE", "MOTOR_SET_SPEED", "MOTOR_SET_DIRECTION",
    "MOTOR_GET_STATUS", "MOTOR_SET_POT_MODE", "GET_WARNINGS",   "SET_LORA",         "LORA_PING",
    "LED_SET_COUNT",   "MOTOR_SET_AMP_LIMIT", "GET_MESH_CONFIG", "SET_MESH_CONFIG", "MESH_QUERY_SLAVE",
    "MESH_SEND_CMD",   "OTA_BEGIN_URL",   "START_IOT_PROVISIONING", "LED_ON",      "SET_LAN_KEY"};
constexpr std::string_view kFrom75[] = {"SET_HARDWARE_TOKEN"};
constexpr std::string_view kFrom77[] = {"DELETE_FILE", "DELETE_MEDIA", "ACK_FAULTS", "RESET_FAULT_COUNTS"};

// The first matching run wins, so runs must not overlap. Opcodes in the gaps between them, such as
// 0x25 to 0x29 and 0x74, have no name.
constexpr std::array<Run, 5> kRuns = {{
    {0x09, kFrom09, std::size(kFrom09)},
    {0x2A, kFrom2A, std::size(kFrom2A)},
    {0x56, kFrom56, std::size(kFrom56)},
    {0x75, kFrom75, std::size(kFrom75)},
    {0x77, kFrom77, std::size(kFrom77)},
}};

// A name added or dropped inside a run would shift every later one to a wrong opcode, so the
// lengths of the long runs are pinned here.
static_assert(std::size(kFrom09) == 28 && std::size(kFrom2A) == 40 && std::size(kFrom56) == 30);

}  // namespace

std::optional<std::string_view> secure_command_name(std::uint8_t opcode) {
  for (const auto& run : kRuns) {
    // The end is exclusive and computed wider than a byte, so it cannot wrap. 0x2C is index 2 of
    // the run from 0x2A, SET_WIFI; 0x52 is 0x2A plus 40 and already outside it.
    if (opcode >= run.first && opcode < run.first + run.count) return run.names[opcode - run.first];
  }
  return std::nullopt;
}

}  // namespace zelvo::devsim
