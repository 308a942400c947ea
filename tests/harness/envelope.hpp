#pragma once

// The window-less bridge's own envelope, one JSON text per line on its
// protocol descriptor. In: a call {"id":n,"name","args"} (or "bytes":true for
// a call that carried binary data, and "page":{"view","generation"} for the
// page it stands for), one of the shell's page commands
// {"id":n,"module","command","args"}, or a control line of the simulated
// controllers {"sim":{…}} (with an id when it wants its answer). Out: answers
// {"id":n,"value":…} or {"id":n,"error":"text"}, and events {"event","payload"}.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/shell/shell.hpp"

namespace zelvo::harness {

using Json = platform::shell::Json;

struct CallLine {
  Json id;
  platform::shell::CommandCall call;
};

struct ShellLine {
  Json id;
  std::string module;
  std::string command;
  Json args = Json::object();
};

struct SimLine {
  std::optional<Json> id;
  Json sim;
};

// A line none of the above: answered with `error` under its id when it has one.
struct BadLine {
  std::optional<Json> id;
  std::string error;
};

using Line = std::variant<CallLine, ShellLine, SimLine, BadLine>;

// The page a call stands for when its line names none.
inline constexpr platform::shell::PageId kDefaultPage{.view = 1, .generation = 1};

Line read_line(std::string_view text);

std::string value_line(const Json& id, const Json& value);
// An answer already in JSON text (the snapshot poll's), passed on as it is.
std::string value_text_line(const Json& id, std::string_view json_text);
std::string error_line(const Json& id, std::string_view error);
std::string event_line(std::string_view event, const Json& payload);
// A line about input that had no id to answer under.
std::string unanswerable_line(std::string_view error);

// The refusal of a shell page command that needs the window.
std::string without_window(std::string_view module, std::string_view command);

}  // namespace zelvo::harness
