/*
 * Feeds typed command lines to the functions that build a request body and compares the bytes,
 * read as text, with the expected JSON or plain text. In the tables of Case, an opcode is first
 * looked up from the name before the colon, then passed on with the whole text, because the body's
 * shape depends on both. A body of nullopt means the frame carries none, which is a different
 * result from an empty body. The full path can also refuse with an error, while the quick path at
 * the end yields just an optional body.
 */
#include "v1_transport/request_body.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "v1_transport/opcodes.hpp"

namespace zelvo::v1_transport {
namespace {

// The opcode of the name before the first colon, as routing finds it.
std::uint8_t opcode_of(const std::string& text) {
  // Without a colon find gives npos, and substr then takes the whole text, so "SET_TIME" works
  // like "SET_TIME:42". The name must be one the opcode lookup knows, since value() fails on an
  // empty result.
  return opcode_for_command(text.substr(0, text.find(':'))).value();
}

// Keeps "no body" apart from "empty body": nullopt stays nullopt, while zero bytes become "". The
// WRITE_FILE rows rely on this.
std::optional<std::string> as_string(const std::optional<Bytes>& body) {
  if (!body) return std::nullopt;
  return std::string(as_text(*body));
}

struct Case {
  std::string text;
  std::optional<std::string> body;  // none: the frame goes without a body
};

void expect_secure_bodies(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The result is two layers deep: the outer one says whether the text was accepted, the inner
    // optional whether there is a body.
    const auto body = v1_request_body(opcode_of(c.text), c.text);
    // The streamed text is evaluated on failure alone, so error() isn't called on a successful
    // result. ASSERT_TRUE leaves this helper at the first refusal, and later rows are then not
    // run.
    ASSERT_TRUE(body) << c.text << ": " << body.error();
    EXPECT_EQ(as_string(*body), c.body) << c.text;
  }
}

// The word json or msgpack is dropped when it fills the whole part up to the next colon or the
// end. Hence "jsonish" stays, and "b:c" keeps its colon because b is no format word. Blanks around
// the word and around what remains are trimmed.
TEST(RequestArgumentText, FormatWordIsDroppedInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"GET_SYSTEM", ""},
      {"SET_VOLUME:  20  ", "20"},
      {"SET_WIFI:json:{\"ssid\":\"x\"}", "{\"ssid\":\"x\"}"},
      {"SET_WIFI: MsgPack : {\"a\":1} ", "{\"a\":1}"},
      {"GET_SHOW:JSON", ""},
      {"SET_NAME:jsonish", "jsonish"},
      {"SET_NAME:\u00A0json\u3000:x", "x"},  // Unicode blanks count as white space
      {"A:b:c", "b:c"},
  };
  for (const auto& [text, argument] : cases) {
    EXPECT_EQ(request_argument_text(text), argument) << text;
  }
}

// Text that isn't a whole number in range gives the member's fallback: 0 for epoch, volume, treble
// and node_id, but -1 for trigger_id. Epoch covers unsigned 64 bits, so 18446744073709551615 is
// kept and one more gives 0 instead of wrapping. Trigger ids cover signed 32 bits, so 2147483648
// gives -1. With no argument RUN_TRIGGER sends no body, whereas SET_TIME still sends epoch 0.
TEST(V1RequestBody, NumbersAndTheirFallbacks) {
  expect_secure_bodies({
      {"SET_TIME:42", R"({"epoch":42})"},
      {"SET_TIME:+5", R"({"epoch":5})"},
      {"SET_TIME:18446744073709551615", R"({"epoch":18446744073709551615})"},
      {"SET_TIME:18446744073709551616", R"({"epoch":0})"},
      {"SET_TIME:-5", R"({"epoch":0})"},
      {"SET_TIME:abc", R"({"epoch":0})"},
      {"SET_TIME", R"({"epoch":0})"},
      {"SET_TIME:+", R"({"epoch":0})"},
      {"SET_TIME:1 2", R"({"epoch":0})"},
      {"RUN_TRIGGER", std::nullopt},
      {"RUN_TRIGGER:x", R"({"trigger_id":-1})"},
      {"RUN_TRIGGER:-3", R"({"trigger_id":-3})"},
      {"RUN_TRIGGER:-2147483648", R"({"trigger_id":-2147483648})"},
      {"RUN_TRIGGER:2147483648", R"({"trigger_id":-1})"},
      {"RUN_TRIGGER:--1", R"({"trigger_id":-1})"},
      {"SET_VOLUME:20", R"({"volume":20})"},
      {"SET_VOLUME:-7", R"({"volume":-7})"},
      {"SET_VOLUME:loud", R"({"volume":0})"},
      {"SET_BASS:3", R"({"bass":3})"},
      {"SET_TREBLE:-", R"({"treble":0})"},
      {"LORA_GET_IP:7", R"({"node_id":7})"},
      {"LORA_GET_SYSTEM:0x7", R"({"node_id":0})"},
      {"LORA_GET_CONTROLLER:-1", R"({"node_id":-1})"},
  });
}

// Letters and "-" are stripped from the front only, so "output-3" gives 3 but "3x" falls back to
// output 1. The argument is trimmed as a whole before it is split at the colon: in "2 :300" the
// blank stays with the 2, which is then no number, and output becomes 1. A blank before the 300
// does no harm. A missing or unreadable second value becomes 500 for duration_ms and 1 for
// freq_hz.
TEST(V1RequestBody, OutputsStripLeadingLettersAndFallBack) {
  expect_secure_bodies({
      {"OUTPUT_ON:3", R"({"output":3})"},
      {"OUTPUT_ON:output-3", R"({"output":3})"},
      {"OUTPUT_ON:OUT3", R"({"output":3})"},
      {"OUTPUT_ON:Ausgang\u00E43", R"({"output":3})"},  // a letter of another script
      {"OUTPUT_ON:3 ", R"({"output":3})"},              // the argument is trimmed first
      {"OUTPUT_ON:3x", R"({"output":1})"},
      {"OUTPUT_ON:-3", R"({"output":3})"},  // "-" is stripped with the letters
      {"OUTPUT_OFF", R"({"output":1})"},
      {"OUTPUT_PULSE:2", R"({"output":2,"duration_ms":500})"},
      {"OUTPUT_PULSE:2:300", R"({"output":2,"duration_ms":300})"},
      {"OUTPUT_PULSE:2: 300 ", R"({"output":2,"duration_ms":300})"},
      {"OUTPUT_PULSE:2:abc", R"({"output":2,"duration_ms":500})"},
      {"OUTPUT_PULSE:2 :300", R"({"output":1,"duration_ms":300})"},
      {"OUTPUT_PULSE:{\"output\":2}", R"({"output":1,"duration_ms":500})"},
      {"OUTPUT_PWM:4", R"({"output":4,"freq_hz":1})"},
      {"OUTPUT_PWM:2:1000", R"({"output":2,"freq_hz":1000})"},
      {"OUTPUT_PWM:2:x", R"({"output":2,"freq_hz":1})"},
      {"OUTPUT_PWM:json:o5:60", R"({"output":5,"freq_hz":60})"},
  });
}

// File names get a leading slash when they lack one, and an absent name becomes /show.json or
// /trigger.json by command. Since the format word goes first, "SET_NAME:json" ends with an empty
// name. SET_WIFI passes its JSON through, so the colon within "a:b" splits nothing.
TEST(V1RequestBody, TextValuesAndPaths) {
  expect_secure_bodies({
      {"SET_NAME:Porch ghost", R"({"name":"Porch ghost"})"},
      {"SET_NAME:json", R"({"name":""})"},
      {"SET_NAME:Caf\u00E9 \U0001F383", "{\"name\":\"Caf\u00E9 \U0001F383\"}"},
      {"AMP_MODE:stereo", R"({"mode":"stereo"})"},
      {"GET_SHOW", R"({"filename":"/show.json"})"},
      {"GET_SHOW:msgpack", R"({"filename":"/show.json"})"},
      {"GET_SHOW:JSON", R"({"filename":"/show.json"})"},
      {"GET_SHOW:msgpack:/a.json", R"({"filename":"/a.json"})"},
      {"GET_SHOW:night.json", R"({"filename":"/night.json"})"},
      {"GET_TRIGGER", R"({"filename":"/trigger.json"})"},
      {"GET_TRIGGER:t.json", R"({"filename":"/t.json"})"},
      {"GET_SYSTEM", std::nullopt},
      {"SET_WIFI:json:{\"ssid\":\"x\"}", R"({"ssid":"x"})"},
      {"SET_WIFI:JSON", std::nullopt},
      {"SET_WIFI:{\"ssid\":\"a:b\"}", R"({"ssid":"a:b"})"},
  });
}

// Anything typed into a value stays inside that value: quotes, backslashes and
// control characters are escaped, so the object keeps exactly its one member.
TEST(V1RequestBody, ValuesCannotBreakOutOfTheirString) {
  // The row with a NUL passes its length, 14, because a string built from the bare literal would
  // end at the NUL and lose the x.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"SET_NAME:a\"b\\c", R"({"name":"a\"b\\c"})"},
      {"SET_NAME:x\",\"admin\":true,\"y\":\"", R"({"name":"x\",\"admin\":true,\"y\":\""})"},
      {"SET_NAME:tab\there", R"({"name":"tab\there"})"},
      {std::string("SET_NAME:nul\0x", 14), R"({"name":"nul\u0000x"})"},
      {"AMP_MODE:\\", R"({"mode":"\\"})"},
      {"GET_SHOW:a\"}.json", R"({"filename":"/a\"}.json"})"},
      {"GET_TRIGGER:\\\\x", R"({"filename":"/\\\\x"})"},
  };
  for (const auto& [text, expected] : cases) {
    const auto body = v1_request_body(opcode_of(text), text);
    // Both layers are checked, as the lines below dereference twice.
    ASSERT_TRUE(body && *body) << text;
    EXPECT_EQ(as_text(**body), expected) << text;
    // Parsing back shows that the text is valid JSON, and the size counts its members. If the
    // quotes of the admin row weren't escaped, it would parse to three members instead of one.
    const auto parsed = nlohmann::json::parse(as_text(**body));
    EXPECT_EQ(parsed.size(), 1u) << text;
  }
}

// The content is copied, not written anew: 2.50 keeps its last zero and inner blanks survive,
// while blanks around the value are trimmed. The path runs to the next colon and gets its slash
// and escapes; an empty one becomes "/". With no colon after the path there is nothing to splice,
// and the plain argument is sent, even when it is empty.
TEST(V1RequestBody, WriteFileSplicesOneJsonValueAsTyped) {
  expect_secure_bodies({
      {"WRITE_FILE:show.json:{\"x\":1}", R"({"path":"/show.json","content":{"x":1}})"},
      {"WRITE_FILE:/a.json: { \"b\" : [1, 2.50] } ",
       R"({"path":"/a.json","content":{ "b" : [1, 2.50] }})"},
      {"WRITE_FILE:notes.txt:\"hello\"", R"({"path":"/notes.txt","content":"hello"})"},
      {"WRITE_FILE::null", R"({"path":"/","content":null})"},
      {"WRITE_FILE: spaced.json :1", R"({"path":"/spaced.json ","content":1})"},
      {"WRITE_FILE:we\"ird.json:[]", R"({"path":"/we\"ird.json","content":[]})"},
      {"WRITE_FILE:a.json", "a.json"},
      {"WRITE_FILE", ""},
  });
}

// Because the content is spliced in as typed, it has to be one complete value first. The second
// row would otherwise add another path member to the object, and the third would close it too
// early. Empty content, two values, an unquoted key, a byte order mark and invalid UTF-8 are
// refused as well.
TEST(V1RequestBody, WriteFileRefusesContentThatIsNotOneJsonValue) {
  for (const std::string text : {
           "WRITE_FILE:a.json:",
           "WRITE_FILE:a.json:{\"x\":1},\"path\":\"/etc\"",
           "WRITE_FILE:a.json:{\"x\":1}}",
           "WRITE_FILE:a.json:1 2",
           "WRITE_FILE:a.json:{x:1}",
           "WRITE_FILE:a.json:\xEF\xBB\xBF{}",
           "WRITE_FILE:a.json:\"\xFF\"",
       }) {
    const auto body = v1_request_body(opcode_of(text), text);
    ASSERT_FALSE(body) << text;
    // The message shows the path with its added slash, although the rows type "a.json".
    EXPECT_EQ(body.error(),
              "WRITE_FILE /a.json was not sent: the content after the path must be exactly one "
              "JSON value.");
  }
}

// No template applies here, so the trimmed argument itself is the body, JSON or not. An argument
// of blanks alone counts as absent and gives no body.
TEST(V1RequestBody, OtherOpcodesSendTheArgumentTextAsItIs) {
  expect_secure_bodies({
      {"SET_TRIGGER:json:  {\"id\":1} ", R"({"id":1})"},
      {"PLAY_AUDIO:/a.mp3", "/a.mp3"},
      {"READ_FILE:  ", std::nullopt},
      {"SET_LAN_KEY:{\"key\":\"k\"}", R"({"key":"k"})"},
  });
}

// Here json is ordinary argument text: it stays in the SET_NAME body and makes "OUTPUT_ON:json:3"
// fall back to output 1. Without a template SET_TIME sends the bare 42, not an epoch object.
TEST(QuickRequestBody, NoFormatWordAndOnlyTheOutputTemplates) {
  const std::vector<Case> cases{
      {"OUTPUT_ON:3", R"({"output":3})"},
      {"OUTPUT_ON:output-3", R"({"output":3})"},
      {"OUTPUT_OFF", R"({"output":1})"},
      {"OUTPUT_PWM:2:1000", R"({"output":2,"freq_hz":1000})"},
      {"OUTPUT_PWM:2", R"({"output":2,"freq_hz":1})"},
      {"OUTPUT_PULSE:2", R"({"output":2,"duration_ms":500})"},
      {"OUTPUT_PULSE:2 :300", R"({"output":1,"duration_ms":300})"},
      {"OUTPUT_ON:json:3", R"({"output":1})"},
      {"SET_NAME:json:{\"a\":1}", R"(json:{"a":1})"},
      {"SET_TIME:42", "42"},
      {"GET_SYSTEM", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_string(quick_request_body(opcode_of(c.text), c.text)), c.body) << c.text;
  }
}

}  // namespace
}  // namespace zelvo::v1_transport
