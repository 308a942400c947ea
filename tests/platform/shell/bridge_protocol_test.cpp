/*
 * Checks both directions of the text bridge between the page and the shell. Incoming JSON is
 * decoded into an InvokeMessage or a ShellMessage, or refused with an error that has a fixed
 * prefix. Outgoing values become ASCII-only JSON text that keeps the order of their keys, and an
 * event wraps such text once more, as a string literal inside a script call.
 */
#include "platform/shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform::shell {
namespace {

TEST(DecodePageMessage, InvokeCarriesObjectArgumentsOrMarksABytesPayload) {
  auto with_args = decode_page_message(R"({"kind":"invoke","name":"debug_log","args":{"message":"hi"}})");
  ASSERT_TRUE(with_args.has_value());
  const auto& invoke = std::get<InvokeMessage>(*with_args);
  EXPECT_EQ(invoke.name, "debug_log");
  EXPECT_EQ(invoke.args, Json({{"message", "hi"}}));

  // No args, an array and null all decode successfully but leave args empty, which is how a bytes
  // payload is told from object arguments.
  for (const char* text : {R"({"kind":"invoke","name":"upload","bytes":true})",
                           R"({"kind":"invoke","name":"upload","args":[1,2]})",
                           R"({"kind":"invoke","name":"upload","args":null})"}) {
    auto bytes = decode_page_message(text);
    ASSERT_TRUE(bytes.has_value()) << text;
    EXPECT_FALSE(std::get<InvokeMessage>(*bytes).args.has_value()) << text;
  }
}

TEST(DecodePageMessage, ShellArgumentsDefaultToAnEmptyObject) {
  auto bare = decode_page_message(R"({"kind":"shell","module":"app","command":"version"})");
  ASSERT_TRUE(bare.has_value());
  const auto& shell = std::get<ShellMessage>(*bare);
  EXPECT_EQ(shell.module, "app");
  EXPECT_EQ(shell.command, "version");
  // Unlike an invoke, a shell message without args gets an empty object, so its args can be read
  // without a check.
  EXPECT_EQ(shell.args, Json::object());

  auto with_args = decode_page_message(R"({"kind":"shell","module":"opener","command":"open_url","args":{"url":"x"}})");
  ASSERT_TRUE(with_args.has_value());
  EXPECT_EQ(std::get<ShellMessage>(*with_args).args, Json({{"url", "x"}}));
}

TEST(DecodePageMessage, RefusesWhatBridgeJsNeverSends) {
  // The last entry differs from invoke on purpose: array arguments are accepted there as a bytes
  // mark but make a shell message malformed.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"("invoke")",
      R"({"name":"x"})",
      R"({"kind":1,"name":"x"})",
      R"({"kind":"other","name":"x"})",
      R"({"kind":"invoke"})",
      R"({"kind":"invoke","name":""})",
      R"({"kind":"invoke","name":7})",
      R"({"kind":"shell","module":"app"})",
      R"({"kind":"shell","command":"version"})",
      R"({"kind":"shell","module":"app","command":"version","args":[1]})",
  };
  for (const char* text : cases) {
    auto decoded = decode_page_message(text);
    // Stops here on a wrongly accepted text, because error() below needs a failed result.
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_TRUE(decoded.error().starts_with("malformed bridge message: ")) << decoded.error();
  }
}

TEST(EncodeJsonText, IsAsciiAndNeverThrowsOnBrokenText) {
  EXPECT_EQ(encode_json_text(Json("Grüße")), R"("Gr\u00fc\u00dfe")");
  EXPECT_EQ(encode_json_text(Json("a\u2028b")), R"("a\u2028b")");
  // The bytes FF and FE cannot occur in UTF-8. The encoder has to get past them and still produce
  // JSON that parses.
  std::string broken = "ok\xff\xfe";
  std::string encoded;
  ASSERT_NO_THROW(encoded = encode_json_text(Json({{"text", broken}})));
  EXPECT_TRUE(Json::accept(encoded)) << encoded;
  EXPECT_EQ(encode_json_text(nullptr), "null");
}

// The page parses these texts itself, so the order in the text is the order the
// page's objects get (a sorted JSON type here would reorder every record).
TEST(EncodeJsonText, KeepsTheOrderKeysWereBuiltIn) {
  Json record;
  record["state"] = "connected";
  record["deviceId"] = "A1";
  // A key that looks like a number keeps its third place, and the nested keys are not sorted
  // either.
  record["10"] = true;
  record["nested"] = {{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(encode_json_text(record),
            R"({"state":"connected","deviceId":"A1","10":true,"nested":{"zeta":1,"alpha":2}})");
}

TEST(EventDispatchScript, HandsThePageTheMessageAsJsonText) {
  // The last key, a, would come first in a sorted object, so its place in the text shows whether
  // order survived.
  const Json payload = {{"level", 3}, {"text", "Grüße </script>\u2028"}, {"list", {1, nullptr}}, {"a", 0}};
  const std::string script = event_dispatch_script("menu://check-for-updates", payload);
  const std::string prefix = "window.__ZELVO__&&window.__ZELVO__._dispatch(";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");")) << script;
  // Cuts off the prefix and the two closing characters, leaving just the argument of the call.
  const std::string argument = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  // One string literal, ASCII only (so no U+2028 can end a line of the script)...
  for (const char c : script) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << script;
  // The message is encoded twice: this parse yields a string, and parsing that string below yields
  // the event object.
  const Json literal = Json::parse(argument);
  ASSERT_TRUE(literal.is_string()) << argument;
  // ...holding the message's text with the payload's keys in their order.
  const std::string& text = literal.get_ref<const std::string&>();
  EXPECT_EQ(text, encode_json_text(Json({{"event", "menu://check-for-updates"}, {"payload", payload}})));
  EXPECT_TRUE(text.find(R"("level":3,"text":)") < text.find(R"("a":0)")) << text;
  EXPECT_EQ(Json::parse(text)["payload"], payload);
}

}  // namespace
}  // namespace zelvo::platform::shell
