/*
 * Turns simulated controllers into three JSON files beside their description and reads the state
 * file back. A save walks the watched controllers, copies what each one holds into a document, and
 * writes a file only when its text differs from the last one written. The state text and its
 * parser mirror each other, so a field added to one needs the same key and shape in the other. The
 * keeper holds its controllers through weak pointers and leaves out those that are gone.
 */
#include "devsim/sim_state.hpp"

#include "devsim/legacy_controller.hpp"
#include "devsim/sim_devices.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/files/replace_file.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <iostream>

namespace zelvo::devsim {

namespace {

using Json = nlohmann::ordered_json;

// Only a final .json is dropped before the suffix goes on: controllers.json with ".state.json"
// gives controllers.state.json, while controllers.txt gives controllers.txt.state.json.
std::filesystem::path beside(const std::filesystem::path& description, std::string_view suffix) {
  auto stem = description.filename();
  if (stem.extension() == ".json") stem.replace_extension();
  return description.parent_path() / (stem.string() + std::string(suffix));
}

Status write(const std::filesystem::path& path, const std::string& text) {
  return platform::files::replace_file(path, as_bytes(text), {.mode = 0600});
}

}  // namespace

// Upper and lower case digits are both accepted, and the size check up front keeps each two-digit
// read inside the text.
std::optional<std::array<std::uint8_t, 32>> enrollment_key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, key[i], 16);
    // The end must be checked too: from_chars stops at the first foreign character without an
    // error, so "7g" would otherwise pass as 7.
    if (ec != std::errc{} || end != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return key;
}

std::filesystem::path sim_state_path(const std::filesystem::path& description) {
  return beside(description, ".state.json");
}

std::filesystem::path sim_record_path(const std::filesystem::path& description) {
  return beside(description, ".record.json");
}

std::filesystem::path sim_outputs_path(const std::filesystem::path& description) {
  return beside(description, ".outputs.json");
}

namespace {

// A file's content: its text, or {"base64": …} for bytes that are not text
// (media the controller downloaded).
Json content_json(const std::string& content) {
  // Bytes that are not valid UTF-8 would make the later dump throw, hence the base64 form.
  if (platform::encoding::is_valid_utf8(content)) return content;
  return Json{{"base64", platform::encoding::base64_encode(as_bytes(content))}};
}

// Reverses content_json. No value means a wrong shape or base64 that does not decode, which the
// parser turns into a failure; an empty file is still a value, the empty string.
std::optional<std::string> content_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || !value.contains("base64") || !value["base64"].is_string()) return std::nullopt;
  auto bytes = platform::encoding::base64_decode(value["base64"].get<std::string>());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string sim_state_text(const SimState& state) {
  Json doc = Json::object();
  for (const auto& [id, device] : state) {
    Json files = Json::object();
    for (const auto& [path, content] : device.files) files[path] = content_json(content);
    Json entry = {{"name", device.name}, {"files", std::move(files)}};
    // An absent optional leaves its key out, while a present but empty list is written as []; the
    // parser keeps that difference.
    if (device.enrollment_keys) {
      Json keys = Json::array();
      for (const auto& key : *device.enrollment_keys) keys.push_back(platform::encoding::hex_encode(key));
      entry["enrollmentKeys"] = std::move(keys);
    }
    if (device.pairing_mode) entry["pairingMode"] = *device.pairing_mode;
    // The field is a plain json and the document an ordered_json, two different types, so the
    // value crosses over as text.
    if (device.wifi) entry["wifi"] = Json::parse(device.wifi->dump());
    if (device.lan_key) entry["lanKey"] = *device.lan_key;
    doc[id] = std::move(entry);
  }
  return doc.dump(2) + "\n";
}

// Stops at the first problem and returns nothing of the entries before it, so a caller gets a
// complete state or a reason. Keys it does not know are ignored.
Result<SimState> parse_sim_state(std::string_view text) {
  const auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("not valid JSON");
  if (!doc.is_object()) return fail("expected an object of controller ids");
  SimState state;
  for (const auto& [id, entry] : doc.items()) {
    const std::string where = "controller \"" + id + "\"";
    if (!entry.is_object()) return fail(where + " is not an object");
    SimDeviceState device;
    // The contains test comes first because reading a missing key of a const document is
    // undefined.
    if (!entry.contains("name") || !entry["name"].is_string() || entry["name"].get<std::string>().empty()) {
      return fail(where + ": \"name\" must be a non-empty text");
    }
    device.name = entry["name"].get<std::string>();
    if (!entry.contains("files") || !entry["files"].is_object()) return fail(where + ": \"files\" must be an object");
    for (const auto& [path, value] : entry["files"].items()) {
      auto content = content_of(value);
      if (!path.starts_with('/') || !content) {
        return fail(where + ": every file needs a path beginning with \"/\" and a text (or {\"base64\": …})");
      }
      device.files[path] = std::move(*content);
    }
    if (entry.contains("enrollmentKeys")) {
      const auto& keys = entry["enrollmentKeys"];
      if (!keys.is_array()) return fail(where + ": \"enrollmentKeys\" must be a list");
      device.enrollment_keys.emplace();
      for (const auto& k : keys) {
        auto key = k.is_string() ? enrollment_key_from_hex(k.get<std::string>()) : std::nullopt;
        if (!key) return fail(where + ": an enrollment key is not 64 hexadecimal digits");
        device.enrollment_keys->push_back(*key);
      }
    }
    if (entry.contains("pairingMode")) {
      if (!entry["pairingMode"].is_boolean()) return fail(where + ": \"pairingMode\" must be true or false");
      device.pairing_mode = entry["pairingMode"].get<bool>();
    }
    if (entry.contains("wifi")) {
      if (!entry["wifi"].is_object()) return fail(where + ": \"wifi\" must be an object");
      device.wifi = nlohmann::json::parse(entry["wifi"].dump());
    }
    if (entry.contains("lanKey")) {
      if (!entry["lanKey"].is_string()) return fail(where + ": \"lanKey\" must be a text");
      device.lan_key = entry["lanKey"].get<std::string>();
    }
    state[id] = std::move(device);
  }
  return state;
}

SimStateKeeper::SimStateKeeper(std::filesystem::path description, const std::vector<SimDevice>& devices)
    : state_path_(sim_state_path(description)),
      record_path_(sim_record_path(description)),
      outputs_path_(sim_outputs_path(description)) {
  // A device whose model is of neither kind is still listed, with empty pointers, and the
  // documents skip it.
  for (const auto& d : devices) {
    Watched w{d.id, {}, {}};
    if (auto secure = std::dynamic_pointer_cast<SecureController>(d.model)) {
      w.model = secure->model();
      w.secure = secure;
    } else if (auto legacy = std::dynamic_pointer_cast<LegacyController>(d.model)) {
      w.model = legacy->model();
    }
    watched_.push_back(std::move(w));
  }
}

// The name and files come from the model; the keys, pairing mode, WiFi and LAN key come from the
// secure controller. For a legacy controller those four stay absent, and so do their keys in the
// file.
std::string SimStateKeeper::state_text_now() const {
  SimState state;
  for (const auto& w : watched_) {
    auto model = w.model.lock();
    if (!model) continue;
    auto persistent = model->persistent();
    SimDeviceState entry{std::move(persistent.name), std::move(persistent.files), std::nullopt, std::nullopt};
    if (auto secure = w.secure.lock()) {
      auto kept = secure->persistent();
      entry.enrollment_keys = std::move(kept.enrollment_keys);
      entry.pairing_mode = kept.pairing_mode;
      entry.wifi = std::move(kept.wifi);
      entry.lan_key = std::move(kept.lan_key);
    }
    state[w.id] = std::move(entry);
  }
  return sim_state_text(state);
}

// The locked pointer keeps a model alive while entry reads it. Ids follow the order of the watched
// list, since an ordered_json keeps insertion order.
Json SimStateKeeper::per_controller(const std::function<Json(const ControllerModel&)>& entry) const {
  Json doc = Json::object();
  for (const auto& w : watched_) {
    if (auto model = w.model.lock()) doc[w.id] = entry(*model);
  }
  return doc;
}

std::string SimStateKeeper::record_text_now() const {
  const auto doc = per_controller([](const ControllerModel& model) {
    Json list = Json::array();
    for (const auto& r : model.record()) {
      list.push_back({{"road", road_name(r.road)}, {"command", r.name}, {"argument", r.argument}, {"ok", r.ok}});
    }
    return list;
  });
  // An argument that is not text (a binary file written) must not stop the record.
  return doc.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string SimStateKeeper::outputs_text_now() const {
  const auto doc = per_controller([](const ControllerModel& model) {
    Json outputs = Json::object();
    // JSON object keys are strings, so the number becomes text: output 1 switched on gives "1":
    // "on".
    for (const auto& [output, on] : model.outputs().outputs) outputs[std::to_string(output)] = on ? "on" : "off";
    return outputs;
  });
  return doc.dump(1) + "\n";
}

// The remembered text is replaced only after a successful write, which is what brings a failed one
// up again at the next save. It starts empty and no document is: even without controllers the text
// is "{}" and a line end, so the first save tries all three files.
void SimStateKeeper::write_if_changed(const std::filesystem::path& path, std::string text, std::string& last,
                                      const char* what) {
  if (text == last) return;
  if (auto written = write(path, text); written) {
    last = std::move(text);
  } else {
    std::cerr << "[sim] could not write the " << what << " file " << path.string() << ": " << written.error() << '\n';
  }
}

// The lock spans building the texts as well as writing them; with only the writes locked, a slower
// thread could put an older text over a newer one. A failure in one file does not keep the others
// from being written.
void SimStateKeeper::save() {
  std::lock_guard lock(mutex_);
  write_if_changed(state_path_, state_text_now(), last_state_, "state");
  write_if_changed(record_path_, record_text_now(), last_record_, "record");
  write_if_changed(outputs_path_, outputs_text_now(), last_outputs_, "outputs");
}

}  // namespace zelvo::devsim
