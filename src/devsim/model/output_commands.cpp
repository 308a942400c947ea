// Outputs: switching, pulsing and dimming them, their settings and readings,
// the trigger programs and the stop of everything.

#include "devsim/model/groups.hpp"

namespace zelvo::devsim {

namespace {

constexpr std::int64_t kMaxU32 = 0xFFFFFFFF;
constexpr double kDefaultAmpThreshold = 4.0;

// The output a request names: {"output": n} (the secure road) or "n" / "output3" (the legacy one).
std::optional<std::uint32_t> output_of(const ControllerModel::State& s, const ModelArgs& args) {
  auto n = args.json.is_object() ? args.integer_member("output") : args.number();
  // A JSON request must name its output by an integer member; its text is never searched for a
  // number.
  if (args.json.is_object() && !n) return std::nullopt;
  if (!args.json.is_object() && !args.text.empty()) {
    // "3:250": the number before the colon.
    n = ModelArgs(args.text.substr(0, args.text.find(':'))).number();
  }
  // The number is range-checked before the cast to 32 bits, which would otherwise wrap a large
  // value onto another output.
  if (!n || *n < 0 || *n > kMaxU32) return std::nullopt;
  // The upper bound applies only when controller.json lists outputs: with 8 listed, 9 is refused,
  // and without a list the 32-bit range is the limit.
  if (const auto count = s.output_count(); count && (*n < 1 || static_cast<std::size_t>(*n) > *count)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

// The second number of "output:value", or the member `key` of a JSON request.
std::optional<std::int64_t> value_of(const ModelArgs& args, const char* key) {
  if (args.json.is_object()) return args.integer_member(key);
  // In "3:250" the part after the colon gives 250; a text without a colon has no value.
  const auto colon = args.text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return ModelArgs(args.text.substr(colon + 1)).number();
}

// Gives the stored settings when they hold an outputs list, else a default entry for each listed
// output. Nothing is written here, so the defaults are stored only once SET_OUTPUT_SETTINGS saves
// them.
ModelJson output_settings(const ControllerModel::State& s) {
  auto settings = s.json_file("/output_settings.json");
  if (settings.is_object() && settings.contains("outputs") && settings["outputs"].is_array()) return settings;
  ModelJson outputs = ModelJson::array();
  // Ids are text, "1", "2" and so on, because the merge compares them as text. Without an output
  // count the list is empty.
  for (std::size_t i = 1; i <= s.output_count().value_or(0); ++i) {
    outputs.push_back({{"id", std::to_string(i)}, {"amp_threshold", kDefaultAmpThreshold}});
  }
  return {{"outputs", outputs}};
}

}  // namespace

std::optional<ModelReply> output_commands(ControllerModel::State& s, const ModelRequest& request,
                                          const ModelArgs& args) {
  const std::string& name = request.name;
  const bool legacy = request.road == Road::legacy;
  if (name == "OUTPUT_ON" || name == "OUTPUT_OFF") {
    auto output = output_of(s, args);
    if (!output) return ModelReply::refuse("bad output");
    const bool on = name == "OUTPUT_ON";
    s.outputs[*output] = on;
    if (legacy) return ModelReply::done();
    return ModelReply::json({{"output", *output}, {"state", on ? "on" : "off"}});
  }
  if (name == "OUTPUT_PULSE" || name == "OUTPUT_PWM") {
    // The two commands share one path and differ in the member they read and the map they write.
    // Neither changes the on/off state in outputs.
    const bool pulse = name == "OUTPUT_PULSE";
    const char* key = pulse ? "duration_ms" : "freq_hz";
    auto output = output_of(s, args);
    auto value = value_of(args, key);
    if (!output || !value || *value < 0 || *value > kMaxU32) return ModelReply::refuse("bad output or value");
    (pulse ? s.last_pulse_ms : s.pwm_hz)[*output] = static_cast<std::uint32_t>(*value);
    if (legacy) return ModelReply::done();
    return ModelReply::json({{"output", *output}, {key, *value}});
  }
  if (name == "GET_OUTPUT_SETTINGS") return ModelReply::json(output_settings(s));
  if (name == "SET_OUTPUT_SETTINGS") {
    if (!args.json.is_object() || !args.json.contains("outputs") || !args.json["outputs"].is_array()) {
      return ModelReply::refuse("SET_OUTPUT_SETTINGS needs an outputs list");
    }
    // Kept in /output_settings.json, merged by output id.
    auto settings = output_settings(s);
    for (const auto& given : args.json["outputs"]) {
      // An entry without an id cannot be matched and is skipped; the others are still saved.
      if (!given.is_object() || !given.contains("id")) continue;
      // A numeric id becomes its text, so a given 2 finds the stored "2".
      const auto id = given["id"].is_string() ? given["id"].get<std::string>() : given["id"].dump();
      bool found = false;
      for (auto& kept : settings["outputs"]) {
        if (kept.is_object() && kept.value("id", "") == id) {
          // Only the given members are replaced: a stored entry keeps its amp_threshold when the
          // request sends just a label.
          kept.update(given);
          // The update may have copied a numeric id over the text one, which later merges would no
          // longer match.
          kept["id"] = id;
          found = true;
        }
      }
      // The new entry joins the list at once, so a second entry with the same id in this request
      // merges into it.
      if (!found) {
        auto entry = given;
        entry["id"] = id;
        settings["outputs"].push_back(std::move(entry));
      }
    }
    s.files["/output_settings.json"] = settings.dump();
    return legacy ? ModelReply::done() : ModelReply::json({{"status", "saved"}});
  }
  if (name == "RUN_TRIGGER") {
    // No argument: the show; otherwise the trigger by its number from 0.
    std::optional<std::int64_t> trigger = args.json.is_object() ? args.integer_member("trigger_id") : args.number();
    // -1 stands for the show, and the check below skips it because it has no numbered file.
    if (args.text.empty()) trigger = -1;
    if (!trigger) return ModelReply::refuse("bad trigger");
    // Requests count from 0 and files from 1: trigger 0 needs /trigger1.json on flash. The check
    // comes before the state changes, so a refused request leaves a running trigger alone.
    if (*trigger >= 0 && !s.files.contains("/trigger" + std::to_string(*trigger + 1) + ".json")) {
      return ModelReply::refuse("failed to load config /trigger" + std::to_string(*trigger + 1) + ".json");
    }
    s.running_trigger = static_cast<int>(*trigger);
    return legacy ? ModelReply::done() : ModelReply::json({{"status", "running"}, {"trigger", *trigger}});
  }
  if (name == "STOP_ALL") {
    // Clears the on/off entries; the last pulse and PWM values stay recorded.
    s.outputs.clear();
    s.running_trigger.reset();
    s.playing.reset();
    // Stop all stops the motor too.
    s.motor.enabled = false;
    // A later enable therefore starts from speed 0, unless dial mode sets the speed. Fault and
    // latch are untouched.
    s.motor.speed = 0;
    // With no LAN run left, the keep-alive deadline no longer matters.
    s.motor.lan_run = false;
    return legacy ? ModelReply::done() : ModelReply::json({{"status", "stopped"}});
  }
  return std::nullopt;
}

}  // namespace zelvo::devsim
