/*
 * Carries out controller commands against one State and keeps a bounded record of them. handle()
 * parses a request's argument into ModelArgs, then offers both to the command groups in order
 * until one replies. The other public members read or change the same State, each under the
 * model's mutex, and hand out copies. State's own methods take no lock and rely on the caller
 * holding it. File paths are normalized before they serve as keys, so lookups can be exact
 * matches.
 */
#include "devsim/model/controller_model.hpp"

#include "devsim/model/groups.hpp"
#include "platform/crypto/md5.hpp"
#include "platform/encoding/hex.hpp"

#include <utility>

namespace zelvo::devsim {

namespace {

// Tried in order; the first group that owns the command answers it.
constexpr ModelGroup kGroups[] = {
    file_commands, system_commands, fault_commands, output_commands, audio_commands, storage_commands, light_commands,
    wifi_commands, motor_commands,
};

constexpr std::string_view kSpace = " \t\r\n";
// The record keeps the latest requests of a long run.
constexpr std::size_t kRecordLimit = 4096;

void remember(std::vector<ModelRecordEntry>& record, ModelRecordEntry entry) {
  // Dropping a quarter at once keeps the shifting of entries rare: at 4096 entries the oldest 1024
  // go, and the next 1024 requests are appended without erasing.
  if (record.size() >= kRecordLimit) record.erase(record.begin(), record.begin() + kRecordLimit / 4);
  record.push_back(std::move(entry));
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail, since a non-space character was just found. For " a b " first
  // is 1 and last is 3, which gives the 3 characters "a b".
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string_view road_name(Road road) {
  switch (road) {
    case Road::legacy:
      return "legacy";
    case Road::secure:
      return "secure";
    case Road::lan:
      return "lan";
  }
  return "legacy";
}

// Gives each file one key: " //show.json " and "show.json" both become "/show.json", and an empty
// path becomes "/". White space goes before the slashes do, so a space that follows a leading
// slash stays in the name.
std::string normalize_file_path(std::string_view path) {
  auto t = trim(path);
  while (t.starts_with('/')) t.remove_prefix(1);
  return "/" + std::string(t);
}

std::string model_md5_hex(std::string_view text) {
  auto digest = platform::crypto::md5(as_bytes(text));
  // A failed digest yields an empty string instead of an error.
  return digest ? platform::encoding::hex_encode(*digest) : std::string();
}

ModelJson ControllerModel::State::json_file(std::string_view path) const {
  auto it = files.find(normalize_file_path(path));
  // A missing file gives the same discarded value as one that does not parse, so callers need a
  // single is_object() check for both.
  if (it == files.end()) return ModelJson(ModelJson::value_t::discarded);
  return ModelJson::parse(it->second, nullptr, false);
}

// No value means that controller.json does not describe its outputs; an empty outputs array gives
// 0 instead.
std::optional<std::size_t> ControllerModel::State::output_count() const {
  const auto controller = json_file("/controller.json");
  if (!controller.is_object() || !controller.contains("peripherals")) return std::nullopt;
  const auto& peripherals = controller["peripherals"];
  if (!peripherals.is_object() || !peripherals.contains("outputs") || !peripherals["outputs"].is_array()) {
    return std::nullopt;
  }
  return peripherals["outputs"].size();
}

// The JSON is parsed from the trimmed member, not the parameter, so text has to be declared before
// json in the class. Text that is not JSON leaves json discarded and throws nothing.
ModelArgs::ModelArgs(std::string argument)
    : text(std::string(trim(argument))), json(ModelJson::parse(text, nullptr, false)) {}

std::optional<std::string> ModelArgs::path(std::initializer_list<const char*> keys) const {
  if (json.is_object()) {
    for (const char* key : keys) {
      // The first key holding a non-blank string wins. With keys path and file, {"path": " ",
      // "file": "a.mp3"} gives "/a.mp3".
      if (auto value = text_member(key); value && !trim(*value).empty()) return normalize_file_path(*value);
    }
    return std::nullopt;
  }
  if (json.is_string()) {
    const auto value = json.get<std::string>();
    if (trim(value).empty()) return std::nullopt;
    return normalize_file_path(value);
  }
  if (text.empty()) return std::nullopt;
  // Other text is taken as the path itself, even when it parses as a number: 42 becomes "/42".
  return normalize_file_path(text);
}

std::optional<std::string> ModelArgs::text_member(const char* key) const {
  // contains() must come first, because indexing a const JSON object with a missing key is
  // undefined.
  if (!json.is_object() || !json.contains(key) || !json[key].is_string()) return std::nullopt;
  return json[key].get<std::string>();
}

std::optional<std::int64_t> ModelArgs::integer_member(const char* key) const {
  // Only whole JSON numbers pass; 50.0 and "50" in quotes give no value.
  if (!json.is_object() || !json.contains(key) || !json[key].is_number_integer()) return std::nullopt;
  return json[key].get<std::int64_t>();
}

std::optional<std::int64_t> ModelArgs::number() const {
  if (json.is_number_integer()) return json.get<std::int64_t>();
  // Legacy arguments may carry a word before the number. In "LEVEL_-5" the letters and the
  // underscore are skipped, the minus stops the loop because a digit follows, and the result is
  // -5. A word with no number after it ends up empty and gives no value.
  std::string_view t = text;
  while (!t.empty() && ((t.front() >= 'a' && t.front() <= 'z') || (t.front() >= 'A' && t.front() <= 'Z') ||
                        t.front() == '-' || t.front() == '_')) {
    // A minus sign before a digit belongs to the number.
    if (t.front() == '-' && t.size() > 1 && t[1] >= '0' && t[1] <= '9') break;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  const bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  // Twelve digits at most keep the sum below far inside 64 bits, so it cannot overflow.
  if (t.empty() || t.size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (char c : t) {
    // One stray character rejects the whole text: "12a" is not read as 12.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<ModelStorage> storage_of(std::string_view word) {
  // Sounds name their storage "internal" or "external"; listings name the same two "SPIFFS" and "SD".
  static const std::map<std::string_view, ModelStorage> words = {
      {"SD", ModelStorage::sd},           {"sd", ModelStorage::sd},          {"external", ModelStorage::sd},
      {"SPIFFS", ModelStorage::flash},    {"spiffs", ModelStorage::flash},   {"internal", ModelStorage::flash},
      {"flash", ModelStorage::flash},
  };
  // Surrounding white space is ignored, but case counts: "Sd" is not found.
  auto it = words.find(trim(word));
  if (it == words.end()) return std::nullopt;
  return it->second;
}

ControllerModel::ControllerModel(ControllerModelOptions options) : state_(std::make_shared<State>()) {
  state_->name = options.name;
  state_->wifi = WifiModel(options.wifi);
  // Two spellings of one path collapse into one entry, and the later in map order wins:
  // "show.json" replaces "/show.json".
  for (auto& [path, content] : options.files) state_->files[normalize_file_path(path)] = std::move(content);
  for (auto& [path, size] : options.sd_files) state_->sd_files[normalize_file_path(path)] = size;
  // Emptied so that identity keeps the descriptive options without a second, stale set of files.
  // The move below comes last because the lines above still read from options.
  options.files.clear();
  options.sd_files.clear();
  state_->identity = std::move(options);
}

// The mutex is held for the whole command and is not recursive, so a group must work on the State
// it is given; calling a locking member of this model from there would deadlock.
ModelReply ControllerModel::handle(const ModelRequest& request) {
  std::lock_guard lock(mutex_);
  const ModelArgs args(request.argument);
  std::optional<ModelReply> reply;
  for (auto group : kGroups) {
    reply = group(*state_, request, args);
    // A refusal is an answer too and ends the search; only an empty result moves on to the next
    // group.
    if (reply) break;
  }
  if (!reply) reply = ModelReply::refuse("unknown command " + request.name);
  // Recorded after the answer so that the entry carries its outcome. Refused and unknown commands
  // are kept as well, with the argument as sent, untrimmed.
  if (request.recorded) remember(record_, {request.road, request.name, request.argument, reply->ok});
  return std::move(*reply);
}

std::string ControllerModel::name() const {
  std::lock_guard lock(mutex_);
  return state_->name;
}

void ControllerModel::set_name(std::string name) {
  std::lock_guard lock(mutex_);
  state_->name = std::move(name);
}

std::string ControllerModel::firmware() const {
  std::lock_guard lock(mutex_);
  return state_->identity.firmware;
}

std::string ControllerModel::hw_variant() const {
  std::lock_guard lock(mutex_);
  return state_->identity.hw_variant;
}

void ControllerModel::set_firmware(std::string version) {
  std::lock_guard lock(mutex_);
  state_->identity.firmware = version;
  // A stored system description names the firmware too.
  auto system = state_->json_file("/system.json");
  // A description that is missing, unreadable or without a firmware member is left as it is.
  if (system.is_object() && system.contains("firmware")) {
    system["firmware"] = version;
    // The file is rewritten in compact form, so its size and MD5 can change by more than the
    // version text.
    state_->files["/system.json"] = system.dump();
  }
}

std::map<std::string, std::string> ControllerModel::files() const {
  std::lock_guard lock(mutex_);
  return state_->files;
}

std::optional<std::string> ControllerModel::file(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = state_->files.find(normalize_file_path(path));
  if (it == state_->files.end()) return std::nullopt;
  return it->second;
}

void ControllerModel::store_file(std::string_view path, std::string content) {
  std::lock_guard lock(mutex_);
  state_->files[normalize_file_path(path)] = std::move(content);
}

bool ControllerModel::erase_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  return state_->files.erase(normalize_file_path(path)) > 0;
}

ModelOutputs ControllerModel::outputs() const {
  std::lock_guard lock(mutex_);
  // All three maps are copied under one lock, so they belong to the same moment.
  return {state_->outputs, state_->pwm_hz, state_->last_pulse_ms};
}

ModelLed ControllerModel::led() const {
  std::lock_guard lock(mutex_);
  return state_->led;
}

std::map<std::uint32_t, ModelDmxFixture> ControllerModel::dmx() const {
  std::lock_guard lock(mutex_);
  return state_->dmx;
}

ModelMotor ControllerModel::motor() {
  std::lock_guard lock(mutex_);
  // Settling comes before the copy, so the caller does not see a run whose keep-alive has already
  // passed. This is why the method is not const.
  state_->settle_motor();
  return state_->motor;
}

void ControllerModel::set_motor_dial(int mv) {
  std::lock_guard lock(mutex_);
  state_->motor.pot_mv = mv;
}

void ControllerModel::set_motor_load(double full_load_amps) {
  std::lock_guard lock(mutex_);
  state_->motor.full_load_amps = full_load_amps;
}

void ControllerModel::set_station_address(std::string ip) {
  std::lock_guard lock(mutex_);
  state_->wifi.set_station_ip(std::move(ip));
}

std::optional<nlohmann::json> ControllerModel::kept_wifi() const {
  std::lock_guard lock(mutex_);
  return state_->wifi.kept_config();
}

void ControllerModel::restore_wifi(const nlohmann::json& config) {
  std::lock_guard lock(mutex_);
  state_->wifi.restore(config);
}

bool ControllerModel::wifi_connected() const {
  std::lock_guard lock(mutex_);
  return state_->wifi.status().value("connected", false);
}

// The caller holds the lock. Files, name, WiFi and sound levels are untouched, and so is the fault
// sequence, although the trips themselves are cleared.
void ControllerModel::State::restart() {
  outputs.clear();
  running_trigger.reset();
  playing.reset();
  playing_storage.clear();
  motor.enabled = false;
  motor.speed = 0;
  led.state = 0;
  trips.clear();
  // The counter rises before it is used, so each restart in a model's life gets a new boot name.
  boot = "sim-boot-" + std::to_string(++boots);
  booted = std::chrono::steady_clock::now();
}

void ControllerModel::restart() {
  std::lock_guard lock(mutex_);
  state_->restart();
}

std::string ControllerModel::boot() const {
  std::lock_guard lock(mutex_);
  return state_->boot;
}

void ControllerModel::set_reports_uptime(bool reports) {
  std::lock_guard lock(mutex_);
  state_->reports_uptime = reports;
}

bool ControllerModel::reports_uptime() const {
  std::lock_guard lock(mutex_);
  return state_->reports_uptime;
}

ModelPersistent ControllerModel::persistent() const {
  std::lock_guard lock(mutex_);
  // The WiFi configuration is not included; it travels separately through kept_wifi() and
  // restore_wifi().
  return {state_->name, state_->files};
}

void ControllerModel::restore(const ModelPersistent& state) {
  std::lock_guard lock(mutex_);
  state_->name = state.name;
  // Restoring replaces the whole flash: files given at construction but absent from the saved
  // state are gone afterwards.
  state_->files.clear();
  for (const auto& [path, content] : state.files) state_->files[normalize_file_path(path)] = content;
}

std::vector<ModelRecordEntry> ControllerModel::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void ControllerModel::note(Road road, std::string name, std::string argument, bool ok) {
  std::lock_guard lock(mutex_);
  // Shares the list and the size limit with handle(), so noted entries and handled commands stand
  // in one order.
  remember(record_, {road, std::move(name), std::move(argument), ok});
}

}  // namespace zelvo::devsim
