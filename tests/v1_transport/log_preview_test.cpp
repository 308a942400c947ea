/*
 * Pins the exact text that reaches a log for request bodies, replies, raw bytes and text commands.
 * The opcode or the command name decides whether a text is replaced whole by a redaction mark;
 * other texts are quoted and escaped, or cut to a length. The last test covers the step before
 * logging, where a command that carries a secret is refused for lack of a secure channel.
 */
#include "v1_transport/log_preview.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::v1_transport {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RequestBodyLogForm, SecretsNeverAppear) {
  EXPECT_EQ(request_body_log_form(0x09, std::nullopt), "None");
  // A body that may be shown is quoted, so its own quotes come out escaped inside the outer pair.
  EXPECT_EQ(request_body_log_form(0x32, bytes(R"({"volume":20})")), R"(Some("{\"volume\":20}"))");
  for (const std::uint8_t opcode :
       {0x73, 0x75, 0x2C}) {  // SET_LAN_KEY, SET_HARDWARE_TOKEN, SET_WIFI
    const std::string line = request_body_log_form(opcode, bytes(R"({"key":"c2VjcmV0"})"));
    EXPECT_EQ(line, R"(Some("<redacted>"))");
  }
  // With no body there is nothing to hide, so a secret opcode still logs None.
  EXPECT_EQ(request_body_log_form(0x73, std::nullopt), "None");
  // The PIN is bare digits, not JSON, so redaction cannot depend on finding a key in the body.
  EXPECT_EQ(request_body_log_form(0x12, bytes("482913")), R"(Some("<redacted>"))");  // CHANGE_PIN
}

TEST(ReplyLogForm, WifiConfigRepliesAreRedacted) {
  EXPECT_EQ(reply_log_form("GET_WIFI", R"({"password":"hunter22"})"), "<redacted>");
  // Shares its first eight characters with GET_WIFI but is shown, so a prefix match would redact
  // too much.
  EXPECT_EQ(reply_log_form("GET_WIFI_STATUS", R"({"ssid":"home"})"), R"("{\"ssid\":\"home\"}")");
}

TEST(DebugQuoted, EscapesControlsAndReplacesBrokenBytes) {
  // Each broken byte gets its own replacement character: the cut sequence E2 82 gives two, the
  // surrogate's three bytes give three. The row with NUL passes its length, or the string would
  // end before its first byte.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\0\x01\x7F", 3), R"("\0\u{1}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"caf\u00E9 \U0001F383", "\"caf\u00E9 \U0001F383\""},
      {"x\xFFy", "\"x\uFFFDy\""},
      {"\xE2\x82", "\"\uFFFD\uFFFD\""},
      {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},  // a surrogate is not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out);
}

TEST(LegacySendPreview, CutsAtACharacterBoundaryAndRedactsSecrets) {
  // 140 bytes is the longest text kept whole; one byte more brings the ellipsis.
  const std::string exact(140, 'a');
  EXPECT_EQ(legacy_send_preview("X", exact), exact);
  EXPECT_EQ(legacy_send_preview("X", exact + "b"), exact + "…");
  // A two-byte character over bytes 139 and 140 is left out whole.
  const std::string straddling = std::string(139, 'a') + "\u00E9" + "zz";
  // The cut moves back from 140 to 139 bytes, because byte 140 is the second half of the
  // character.
  EXPECT_EQ(legacy_send_preview("X", straddling), std::string(139, 'a') + "…");
  EXPECT_EQ(legacy_send_preview("SET_WIFI", R"(SET_WIFI:{"ssid":"home","password":"hunter22"})"),
            "<redacted>");
  EXPECT_EQ(legacy_send_preview("PAIR", "PAIR:482913"), "<redacted>");
  EXPECT_EQ(legacy_send_preview("CHANGE_PIN", "CHANGE_PIN:482913"), "<redacted>");
}

TEST(LogSafeCommandText, RedactsByTheRoutedName) {
  // Here the name is taken from the text itself. The rows below show that case and spaces around
  // the name do not matter, and that a name without a colon counts too.
  EXPECT_EQ(log_safe_command_text("OUTPUT_ON:3"), "OUTPUT_ON:3");
  EXPECT_EQ(log_safe_command_text("set_lan_key:{\"key\":\"k\"}"), "<redacted>");
  EXPECT_EQ(log_safe_command_text(" SET_HARDWARE_TOKEN :{}"), "<redacted>");
  EXPECT_EQ(log_safe_command_text("SET_WIFI"), "<redacted>");
  EXPECT_EQ(log_safe_command_text(" pair:482913"), "<redacted>");
  EXPECT_EQ(log_safe_command_text("Change_Pin:482913"), "<redacted>");
}

TEST(ClearTextSecretRefusal, OnlyWhenAChannelWasPossibleButIsMissing) {
  struct Case {
    std::string name;
    bool channel_held;
    bool key_stored;
    bool refused;
  };
  // Refusal needs all three: a name that carries a secret, no channel held, and a stored key.
  // Changing one of them, as the later rows do, lets the command through.
  const std::vector<Case> cases{
      {"SET_WIFI", false, true, true},           {"SET_LAN_KEY", false, true, true},
      {"SET_HARDWARE_TOKEN", false, true, true}, {"SET_WIFI", true, true, false},
      {"SET_WIFI", false, false, false},  // never enrolled: no channel to be had
      {"GET_WIFI", false, true, false},
  };
  for (const Case& c : cases) {
    const auto refusal = clear_text_secret_refusal(c.name, "dev-1", c.channel_held, c.key_stored);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name << c.channel_held << c.key_stored;
  }
  // The message is built from the command name and device id passed in. On an empty optional
  // value() throws, which fails the test.
  EXPECT_EQ(clear_text_secret_refusal("SET_WIFI", "dev-1", false, true).value(),
            "SET_WIFI was not sent: it carries a secret and device dev-1 has no secure channel open, so it is not "
            "connected securely and the secret would travel in the clear. Reconnect it over Bluetooth, then try "
            "again.");
}

}  // namespace
}  // namespace zelvo::v1_transport
