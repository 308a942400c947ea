#pragma once

// What travels over the command bridge, independent of the web view: the page's
// calls as bridge.js encodes them, and the texts the native side sends back.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::shell {

// The script-message channel bridge.js posts to (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kMessageHandlerName = "zelvo";
// The global object bridge.js defines for the page.
inline constexpr std::string_view kPageObjectName = "__ZELVO__";

// invoke(name, args): an application command. `args` is empty when the page
// passed anything other than a JSON object (binary data, an array, a string…).
struct InvokeMessage {
  std::string name;
  std::optional<Json> args;
};

// shell(module, command, args): one of the shell's own page commands.
struct ShellMessage {
  std::string module;
  std::string command;
  Json args = Json::object();
};

using PageMessage = std::variant<InvokeMessage, ShellMessage>;

// Reads one message as bridge.js posts it. Anything else is an error whose text
// the page receives as the rejection.
Result<PageMessage> decode_page_message(std::string_view text);

// The JSON text of a reply value, which is what the page receives and parses:
// objects keep the order their keys were built in. Never throws: text that is
// not valid UTF-8 is replaced rather than refused, and everything outside ASCII
// is escaped.
std::string encode_json_text(const Json& value);

// The script the native side evaluates in a page to hand it one event: the JSON
// text of {"event", "payload"} as a string for bridge.js to parse.
std::string event_dispatch_script(std::string_view event, const Json& payload);

}  // namespace zelvo::platform::shell
