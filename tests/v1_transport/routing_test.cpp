/*
 * Follows typed text to the way it will be sent. prepare_command trims it and finds the name, then
 * route_command weighs name, text and the device's characteristics and gives a staged upload, a
 * DMX frame, a single request, a legacy write or a refusal. The quick path has a router of its own
 * with another order of preference. Outcomes are flattened to short strings so that tables can
 * hold them, and separate tests look inside the routes.
 */
#include "v1_transport/routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_hex.hpp"

namespace zelvo::v1_transport {
namespace {

using testing::hex;

// Property bits of a Bluetooth characteristic, which can be set together; the tests below combine
// them with |.
constexpr std::uint8_t kWrite = 0x08;
constexpr std::uint8_t kWriteWithoutResponse = 0x04;

// The first member holds the property bits of the legacy command characteristic, or nullopt when
// the device has none; the second tells whether the secure one is present.
const CommandCharacteristics kSecureOnly{std::nullopt, true};
const CommandCharacteristics kLegacyOnly{kWrite, false};
const CommandCharacteristics kBoth{kWrite, true};
const CommandCharacteristics kNeither{std::nullopt, false};

constexpr std::string_view kId = "dev-1";

// The text keeps its case and its inner blank, while the name is upper-cased. Code that matches
// the text and code that matches the name can therefore differ on lower-case input, which the
// routing tables below make use of.
TEST(PrepareCommand, TrimsAndNamesTheCommand) {
  const auto prepared = prepare_command("\n set_volume: 20 \u00A0");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->text, "set_volume: 20");
  EXPECT_EQ(prepared->name, "SET_VOLUME");
  EXPECT_EQ(prepared->byte_count, 14u);

  const auto wide = prepare_command("SET_NAME:\u00E9");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->byte_count, 11u);  // bytes, not characters

  // Two refusals are kept apart: nothing left after trimming, and text whose part before the colon
  // is empty or blank.
  for (const std::string blank : {"", "   ", "\t\u3000"}) {
    EXPECT_EQ(prepare_command(blank).error(), "Enter a command before sending it to the device.");
  }
  for (const std::string nameless : {":20", "  : x", " \u00A0:"}) {
    EXPECT_EQ(prepare_command(nameless).error(),
              "Unable to determine the command name from the supplied text.");
  }
}

// A short name for the road taken, so one table holds every case.
std::string road(const Result<CommandRoute>& route) {
  if (!route) return "refused: " + route.error();
  // std::visit needs a call operator for each alternative, so a new kind of route won't compile
  // here until it gets a name.
  struct Namer {
    std::string operator()(const SecureStagedUploadRoute& r) const {
      return "secure upload " + r.request.command + " " + r.request.path;
    }
    std::string operator()(const DmxRealtimeRoute&) const { return "dmx"; }
    std::string operator()(const SecureRequestRoute& r) const {
      // The longest text, such as "request 0x32", takes 12 characters and the closing zero, so 16
      // bytes are enough.
      char buf[16];
      std::snprintf(buf, sizeof buf, "request 0x%02X", r.opcode);
      return buf;
    }
    std::string operator()(const LegacyStagedUploadRoute& r) const {
      return "legacy upload " + r.request.command + " " + r.request.path;
    }
    std::string operator()(const LegacyWriteRoute&) const { return "legacy write"; }
  };
  return std::visit(Namer{}, *route);
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and can't stand in a function
// that returns a string.
std::string route_of(const std::string& text, const CommandCharacteristics& characteristics) {
  const auto prepared = prepare_command(text);
  EXPECT_TRUE(prepared) << text;
  return road(route_command(*prepared, characteristics, kId));
}

// On a legacy-only device SET_SHOW with a whole file is staged whatever its size, but SAVE_FILE
// only once the text exceeds 512 bytes, and then under the word SET_SHOW. Stage texts such as
// SET_SHOW:END go out as plain writes. Some commands, among them ACK_FAULTS and SET_LAN_KEY, are
// refused even though a legacy characteristic exists, with a text that asks for the secure
// connection.
TEST(RouteCommand, EachCharacteristicSet) {
  // The text before the x run is 16 bytes long and the closing quote and brace add 2, so the
  // totals come to exactly 513 and 512, either side of the limit.
  const std::string big_save = "SAVE_FILE:{\"d\":\"" + std::string(513 - 16 - 2, 'x') + "\"}";
  const std::string small_save = "SAVE_FILE:{\"d\":\"" + std::string(512 - 16 - 2, 'x') + "\"}";
  ASSERT_EQ(big_save.size(), 513u);
  ASSERT_EQ(small_save.size(), 512u);
  // Ends with a blank because the rows append the command name and "cannot continue."
  const std::string missing = "refused: Device dev-1 is missing the Zelvo command characteristic. ";
  const std::string secure_only_tail =
      " requires the secure (v1) connection — device dev-1 does not expose it, or this build of "
      "Control Voduro does not know the opcode. Restart the app; if it persists, update the "
      "device firmware.";
  const std::string lan_key_refusal =
      "refused: SET_LAN_KEY requires the secure (v1) connection — device dev-1 does not expose "
      "it. Update the device firmware to use the WiFi route without internet access.";
  const std::string token_refusal =
      "refused: SET_HARDWARE_TOKEN requires the secure (v1) connection — device dev-1 does not "
      "expose it. Update the device firmware to register it to the cloud over Bluetooth.";

  // The characteristics are held by reference, which works because the rows name constants that
  // outlive the table.
  struct Case {
    std::string text;
    const CommandCharacteristics& characteristics;
    std::string road;
  };
  // With the secure characteristic present, a whole-file upload is recognised by its word as
  // typed, but a single request by the upper-cased name. So "set_volume: 20" becomes request 0x32,
  // while "set_show:{}" is no upload and has no request to fall back on. Texts without a secure
  // form, such as OTA:END, go to the legacy characteristic if there is one and are refused if not.
  const std::vector<Case> cases{
      // Secure Command characteristic present.
      {"SET_SHOW:{}", kSecureOnly, "secure upload SET_SHOW /show.json"},
      {"SAVE_FILE:/a.json:{}", kBoth, "secure upload SAVE_FILE /a.json"},
      {"SAVE_FILE:{}", kSecureOnly, "secure upload SAVE_FILE /file.json"},
      {"OTA:{\"v\":1}", kBoth, "secure upload OTA /file.json"},
      {"PROG_UPLOAD:p.json:{}", kSecureOnly, "secure upload PROG_UPLOAD /p.json"},
      {"DMX_COLOR:1:255:0:0", kBoth, "dmx"},
      {"DMX_STROBE:OFF", kSecureOnly, "dmx"},
      {"DMX_COLOR:1:x:0:0", kSecureOnly, "request 0x36"},  // unparsable: an ordinary request
      {"set_volume: 20", kSecureOnly, "request 0x32"},
      {"ACK_FAULTS", kSecureOnly, "request 0x79"},
      {"SET_LAN_KEY:{}", kBoth, "request 0x73"},
      {"OTA:END", kSecureOnly, missing + "OTA cannot continue."},
      {"OTA:END", kBoth, "legacy write"},
      {"SET_SHOW_BEGIN", kSecureOnly, "request 0x19"},
      {"set_show:{}", kSecureOnly, missing + "SET_SHOW cannot continue."},
      {"SET_PROTOCOL_FORMAT:msgpack", kSecureOnly,
       missing + "SET_PROTOCOL_FORMAT cannot continue."},
      {"SET_PROTOCOL_FORMAT:msgpack", kBoth, "legacy write"},
      // Legacy only.
      {"ACK_FAULTS", kLegacyOnly, "refused: ACK_FAULTS" + secure_only_tail},
      {"DELETE_FILE:/x", kLegacyOnly, "refused: DELETE_FILE" + secure_only_tail},
      {"delete_media", kLegacyOnly, "refused: DELETE_MEDIA" + secure_only_tail},
      {"RESET_FAULT_COUNTS", kLegacyOnly, "refused: RESET_FAULT_COUNTS" + secure_only_tail},
      {"SET_LAN_KEY:{\"key\":\"k\"}", kLegacyOnly, lan_key_refusal},
      {"SET_HARDWARE_TOKEN:{}", kNeither, token_refusal},
      {"GET_SYSTEM", kNeither, missing + "GET_SYSTEM cannot continue."},
      {"GET_SYSTEM", kLegacyOnly, "legacy write"},
      {"DMX_COLOR:1:255:0:0", kLegacyOnly, "legacy write"},
      {"SET_SHOW:{}", kLegacyOnly, "legacy upload SET_SHOW /show.json"},
      {"SET_SHOW:night.json:{}", kLegacyOnly, "legacy upload SET_SHOW /night.json"},
      {"SET_SHOW:END", kLegacyOnly, "legacy write"},
      {"SET_SHOW:CHUNK:0:{}", kLegacyOnly, "legacy write"},
      {"set_show:{}", kLegacyOnly, "legacy write"},
      {small_save, kLegacyOnly, "legacy write"},
      {big_save, kLegacyOnly, "legacy upload SET_SHOW /file.json"},
      {"OTA:{}", kLegacyOnly, "legacy write"},
  };
  for (const Case& c : cases) EXPECT_EQ(route_of(c.text, c.characteristics), c.road) << c.text;
}

TEST(RouteCommand, CarriesWhatTheRoadNeeds) {
  // In the expected frame the 1 becomes the two bytes 00 01, and 128 the single byte 80.
  const auto dmx = route_command(*prepare_command("DMX_DIM:1:128"), kSecureOnly, kId);
  ASSERT_TRUE(dmx);
  EXPECT_EQ(std::get<DmxRealtimeRoute>(*dmx).frame, hex("01 37 90 00 02 00 01 92 00 01 80"));

  const auto upload = route_command(*prepare_command("SAVE_FILE:{\"x\":1}"), kSecureOnly, kId);
  ASSERT_TRUE(upload);
  // std::get throws when the route holds another alternative, so a wrong route fails the test here
  // too.
  const auto& staged = std::get<SecureStagedUploadRoute>(*upload);
  // The order is begin, chunk, end, cancel; swapping two of them would still compile.
  EXPECT_EQ(staged.ops, (StagedUploadOps{0x21, 0x22, 0x23, 0x24}));
  EXPECT_EQ(staged.request.payload, "{\"x\":1}");
}

// Writes go without response only when that bit is set and the write bit isn't. With both bits, or
// neither as in 0x02, the write asks for a response. Plain writes and staged uploads must agree on
// this, since the type also decides how large an upload chunk may be.
TEST(RouteCommand, LegacyWriteTypeFollowsTheProperties) {
  struct Case {
    std::uint8_t properties;
    bool without_response;
  };
  for (const Case& c : std::vector<Case>{{kWrite, false},
                                         {kWriteWithoutResponse, true},
                                         {kWrite | kWriteWithoutResponse, false},
                                         {0x02, false}}) {
    const CommandCharacteristics characteristics{c.properties, false};
    const auto write = route_command(*prepare_command("GET_SYSTEM"), characteristics, kId);
    ASSERT_TRUE(write);
    EXPECT_EQ(std::get<LegacyWriteRoute>(*write).without_response, c.without_response);
    const auto upload = route_command(*prepare_command("SET_SHOW:{}"), characteristics, kId);
    ASSERT_TRUE(upload);
    EXPECT_EQ(std::get<LegacyStagedUploadRoute>(*upload).without_response, c.without_response);
  }
}

// Nullopt means that the text selects no format: another command, no colon, or the name in lower
// case. Once the name and colon match, whatever follows other than exactly "msgpack" selects json,
// including nothing at all and " msgpack" with its blank.
TEST(ProtocolFormatAfter, OnlyTheExactLowerCaseWordSelectsMessagePack) {
  struct Case {
    std::string text;
    std::optional<std::string_view> format;
  };
  for (const Case& c : std::vector<Case>{{"SET_PROTOCOL_FORMAT:msgpack", "msgpack"},
                                         {"SET_PROTOCOL_FORMAT:MSGPACK", "json"},
                                         {"SET_PROTOCOL_FORMAT:json", "json"},
                                         {"SET_PROTOCOL_FORMAT: msgpack", "json"},
                                         {"SET_PROTOCOL_FORMAT:msgpack:x", "json"},
                                         {"SET_PROTOCOL_FORMAT:", "json"},
                                         {"SET_PROTOCOL_FORMAT", std::nullopt},
                                         {"set_protocol_format:msgpack", std::nullopt},
                                         {"GET_SYSTEM:msgpack", std::nullopt}}) {
    // The name comes out upper-cased for the lower-case row too, so its nullopt shows that the
    // text's own case decides.
    const auto prepared = prepare_command(c.text);
    EXPECT_EQ(protocol_format_after(prepared->name, prepared->text), c.format) << c.text;
  }
}

TEST(QuickCommandText, BlankIsRefused) {
  EXPECT_EQ(quick_command_text("  OUTPUT_ON:3 \n").value(), "OUTPUT_ON:3");
  // U+2003, an em space, is trimmed like a plain blank, which leaves nothing to send.
  EXPECT_EQ(quick_command_text(" \u2003 ").error(), "Quick BLE command was empty.");
}

// A legacy characteristic wins whenever it exists, even for an unknown name, which is then sent
// unchecked. Unlike route_command, this router picks the write without response when both bits are
// set. Over the secure characteristic the name must match as typed, so lower case or a blank
// before the colon is refused, and so is SET_SHOW, which has no single request.
TEST(RouteQuickCommand, LegacyFirstThenSecureByExactName) {
  const std::string missing =
      "Quick BLE: device dev-1 is missing the Zelvo command characteristic.";
  struct Case {
    std::string text;
    CommandCharacteristics characteristics;
    std::string outcome;  // "legacy", "legacy-nr", the frame in hex, or the refusal
  };
  const std::vector<Case> cases{
      {"OUTPUT_ON:3", {kWrite, true}, "legacy"},
      {"OUTPUT_ON:3", {kWrite | kWriteWithoutResponse, false}, "legacy-nr"},
      {"NOT_A_COMMAND", {kWriteWithoutResponse, false}, "legacy-nr"},
      {"OUTPUT_ON:3",
       {std::nullopt, true},
       "01 3B 80 00 0C"
       "7B226F7574707574223A337D"},
      {"GET_SYSTEM", {std::nullopt, true}, "01 09"},
      {"output_on:3", {std::nullopt, true}, missing},
      {"OUTPUT_ON :3", {std::nullopt, true}, missing},
      {"SET_SHOW:{}", {std::nullopt, true}, missing},
      {"OUTPUT_ON:3", {std::nullopt, false}, missing},
  };
  for (const Case& c : cases) {
    const auto route = route_quick_command(c.text, c.characteristics, kId);
    std::string outcome;
    if (!route) {
      outcome = route.error();
    } else if (const auto* legacy = std::get_if<QuickLegacyWrite>(&*route)) {
      outcome = legacy->without_response ? "legacy-nr" : "legacy";
    } else {
      // A secure row holds a frame in hex, so it is decoded and compared as bytes here, and the
      // string comparison below is skipped.
      const auto& secure = std::get<QuickSecureRequest>(*route);
      EXPECT_EQ(secure.frame, hex(c.outcome)) << c.text;
      continue;
    }
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace zelvo::v1_transport
