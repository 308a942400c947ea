/*
 * Turns a page's JSON text into a typed message, and native values into ASCII JSON text. Decoding
 * checks the outer shape, then the kind, then the fields of that kind, and the first failure ends
 * it with an error that starts with kMalformed. Event scripts are built on the same encoder as
 * plain values.
 */
#include "platform/shell/bridge_protocol.hpp"

namespace zelvo::platform::shell {

namespace {

constexpr std::string_view kMalformed = "malformed bridge message: ";

Result<std::string> required_name(const Json& message, const char* key) {
  auto it = message.find(key);
  // The type test has to come before get_ref, which throws on a value that is not a string.
  if (it == message.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return fail(std::string(kMalformed) + "\"" + key + "\" must be a non-empty string");
  }
  return it->get<std::string>();
}

}  // namespace

Result<PageMessage> decode_page_message(std::string_view text) {
  // With exceptions off, bad text yields a discarded value instead of a throw.
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return fail(std::string(kMalformed) + "not JSON");
  if (!message.is_object()) return fail(std::string(kMalformed) + "not an object");

  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) {
    return fail(std::string(kMalformed) + "no kind");
  }
  const auto args = message.find("args");
  const bool has_object_args = args != message.end() && args->is_object();

  if (*kind == "invoke") {
    auto name = required_name(message, "name");
    if (!name) return fail(name.error());
    InvokeMessage invoke{std::move(*name), std::nullopt};
    // Arguments of another type do not fail an invoke; they leave args empty.
    if (has_object_args) invoke.args = std::move(*args);
    return invoke;
  }
  if (*kind == "shell") {
    auto module = required_name(message, "module");
    if (!module) return fail(module.error());
    auto command = required_name(message, "command");
    if (!command) return fail(command.error());
    ShellMessage shell{std::move(*module), std::move(*command), Json::object()};
    // Stricter than invoke: absent args leave the empty object, but a null or an array fails.
    if (has_object_args) {
      shell.args = std::move(*args);
    } else if (args != message.end()) {
      return fail(std::string(kMalformed) + "shell command arguments must be an object");
    }
    return shell;
  }
  return fail(std::string(kMalformed) + "unknown kind");
}

std::string encode_json_text(const Json& value) {
  // The -1 keeps the text on one line. A broken byte sequence becomes U+FFFD, where the default
  // handler would throw.
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string event_dispatch_script(std::string_view event, const Json& payload) {
  const Json message = {{"event", std::string(event)}, {"payload", payload}};
  // The page parses the message's JSON text itself, as it does with answers. The
  // text goes in as a string literal: a JSON string is one, and escaping
  // everything outside ASCII also keeps U+2028/U+2029 out of the source.
  std::string script = "window.";
  // In a page without the object, the && stops before the call and nothing is dispatched.
  script.append(kPageObjectName).append("&&window.").append(kPageObjectName).append("._dispatch(");
  script.append(encode_json_text(Json(encode_json_text(message)))).append(");");
  return script;
}

}  // namespace zelvo::platform::shell
