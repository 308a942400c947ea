/*
 * Sorts each incoming protocol line into one of four kinds and builds the one-line texts that go
 * back. The checks in read_line run in a fixed order, and the first that matches decides: a line
 * with both "sim" and "name" is a control line. Malformed text or a missing field yields a
 * BadLine, which carries the id when one could be read so that the refusal can be matched to its
 * call. No state is kept between lines.
 */
#include "harness/envelope.hpp"

#include <algorithm>

namespace zelvo::harness {
namespace {

// Non-ASCII escaped and bad UTF-8 replaced, as the window's bridge sends it; a
// dump never holds a raw newline, so each text stays one line.
std::string text_of(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// Only whole numbers count: 7 is an id, while 7.0, "7" and null are treated as if there were none.
std::optional<Json> id_of(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find("id");
  if (it == line.end() || !it->is_number_integer()) return std::nullopt;
  return *it;
}

// A missing or non-object page gives the default, but an explicit null means no page at all. An
// object may name just one half: {"view":3} becomes view 3, generation 1.
std::optional<platform::shell::PageId> page_of(const Json& line) {
  auto it = line.find("page");
  if (it == line.end()) return kDefaultPage;
  if (it->is_null()) return std::nullopt;
  if (!it->is_object()) return kDefaultPage;
  return platform::shell::PageId{.view = it->value("view", kDefaultPage.view),
                                 .generation = it->value("generation", kDefaultPage.generation)};
}

}  // namespace

Line read_line(std::string_view text) {
  auto line = Json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) return BadLine{std::nullopt, "not a JSON object"};
  const auto id = id_of(line);
  if (auto sim = line.find("sim"); sim != line.end()) {
    if (!sim->is_object()) return BadLine{id, "\"sim\" must be an object"};
    return SimLine{id, *sim};
  }
  // Checked after "sim" because control lines may go without an id, while both kinds of call below
  // need one.
  if (!id) return BadLine{std::nullopt, "a call needs a whole-number \"id\""};
  auto args = line.find("args");
  if (args != line.end() && !args->is_object()) return BadLine{id, "\"args\" must be an object"};
  if (auto module = line.find("module"); module != line.end()) {
    auto command = line.find("command");
    if (!module->is_string() || command == line.end() || !command->is_string()) {
      return BadLine{id, "a shell call needs a \"module\" and a \"command\""};
    }
    return ShellLine{*id, module->get<std::string>(), command->get<std::string>(),
                     args == line.end() ? Json::object() : *args};
  }
  auto name = line.find("name");
  if (name == line.end() || !name->is_string() || name->get<std::string>().empty()) {
    return BadLine{id, "a call needs a \"name\""};
  }
  platform::shell::CommandCall call{.name = name->get<std::string>(), .args = Json::object(), .page = page_of(line)};
  // Binary calls carry no JSON arguments, so "bytes":true leaves args empty even when the line has
  // some; without it, missing args become an empty object.
  if (line.value("bytes", false)) {
    call.args.reset();
  } else if (args != line.end()) {
    call.args = *args;
  }
  return CallLine{*id, std::move(call)};
}

std::string value_line(const Json& id, const Json& value) {
  return text_of(Json{{"id", id}, {"value", value}});
}

// The text is spliced in without being parsed, so the caller must pass valid JSON.
std::string value_text_line(const Json& id, std::string_view json_text) {
  std::string out = "{\"id\":" + id.dump() + ",\"value\":";
  out.append(json_text);
  // Whitespace between tokens is all a raw newline can be in JSON text.
  std::ranges::replace(out, '\n', ' ');
  out += '}';
  return out;
}

std::string error_line(const Json& id, std::string_view error) {
  return text_of(Json{{"id", id}, {"error", std::string(error)}});
}

std::string event_line(std::string_view event, const Json& payload) {
  return text_of(Json{{"event", std::string(event)}, {"payload", payload}});
}

std::string unanswerable_line(std::string_view error) { return text_of(Json{{"error", std::string(error)}}); }

std::string without_window(std::string_view module, std::string_view command) {
  return std::string(module) + "." + std::string(command) + " is not available without a window";
}

}  // namespace zelvo::harness
