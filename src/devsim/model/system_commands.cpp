// System and information: the system and controller descriptions, the build
// information, the name, the clock and the reboot.

#include "devsim/model/groups.hpp"

#include <chrono>
#include <ctime>

namespace zelvo::devsim {

namespace {

// Whole seconds from the host's clock; the fraction is dropped.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats in UTC, so the host's time zone has no effect. A four-digit year gives 20 characters and
// the terminator, which fit the buffer.
std::string iso_utc(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

std::string system_description(const ControllerModel::State& s) {
  // The system description as the controller keeps it; a controller without
  // one describes itself.
  if (auto it = s.files.find("/system.json"); it != s.files.end()) return it->second;
  // Built afresh on each call, so it follows a new name and the current number of flash files.
  return nlohmann::ordered_json({{"name", s.name},
                         {"model", s.identity.model},
                         {"serial", s.identity.serial},
                         {"firmware", s.identity.firmware},
                         {"hw_variant", s.identity.hw_variant},
                         {"files", s.files.size()}})
      .dump();
}

std::optional<ModelReply> system_commands(ControllerModel::State& s, const ModelRequest& request,
                                          const ModelArgs& args) {
  const std::string& name = request.name;
  if (name == "GET_SYSTEM") return ModelReply::raw(system_description(s));
  // Unlike the system description, this one has no fallback: without the stored file the request
  // is refused. A stored file is answered as its exact text.
  if (name == "GET_CONTROLLER") {
    if (auto it = s.files.find("/controller.json"); it != s.files.end()) return ModelReply::raw(it->second);
    return ModelReply::refuse("file not found: /controller.json");
  }
  if (name == "GET_BUILD_INFO") {
    // The same test decides whether the MOTOR_ commands are refused, so the reported capability
    // agrees with them.
    const bool motor = s.has_motor();
    return ModelReply::json({{"version", s.identity.firmware},
                             {"build", "sim"},
                             {"git", "sim00000"},
                             {"channel", "stable"},
                             {"ota_slot", "app0"},
                             {"image_state", "valid"},
                             {"rollback", false},
                             {"hw_variant", s.identity.hw_variant},
                             {"nvs_hw_variant", s.identity.hw_variant},
                             {"caps", {{"motor", motor}}}});
  }
  if (name == "SET_NAME") {
    auto given = args.text_member("name");
    // Plain text is taken whole as the name. A JSON object without a name does not fall back to
    // its own text, or the raw JSON would become the name.
    if (!given && !args.json.is_object()) given = args.text;
    if (!given || given->empty()) return ModelReply::refuse("SET_NAME needs a name");
    s.name = *given;
    // The controller description carries the name too.
    auto controller = s.json_file("/controller.json");
    // Only a description that parses to an object is rewritten; a missing or unreadable file is
    // left as it is, and the new name still holds in the state.
    if (controller.is_object()) {
      controller["name"] = s.name;
      s.files["/controller.json"] = controller.dump();
    }
    if (request.road == Road::legacy) return ModelReply::done();
    return ModelReply::json({{"name", s.name}});
  }
  if (name == "GET_TIME" || name == "SET_TIME") {
    // One reading feeds both members, so the number and the text cannot disagree across a second
    // boundary.
    const std::int64_t now = unix_now();
    return ModelReply::json({{"unix", now}, {"iso", iso_utc(now)}, {"temp_c", 24.5}, {"running", true}});
  }
  if (name == "REBOOT") {
    // The restart takes effect before the reply is built, so the next request already meets the
    // new boot.
    s.restart();
    return request.road == Road::legacy ? ModelReply::done() : ModelReply::json({{"status", "rebooting"}});
  }
  return std::nullopt;
}

}  // namespace zelvo::devsim
