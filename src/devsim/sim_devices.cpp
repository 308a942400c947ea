/*
 * Builds simulated controllers from a JSON array and registers them with the central in two
 * stages. The first stage checks every entry and turns it into a plan, touching nothing outside,
 * so an invalid description leaves the central as it was. The second constructs a controller from
 * each plan and adds it as a peripheral. When the description comes from a file, state kept from
 * an earlier run is laid over the plans between the two stages, and afterwards each controller is
 * wired to one shared keeper that saves its changes.
 */
#include "devsim/sim_devices.hpp"

#include "devsim/legacy_controller.hpp"
#include "devsim/secure_controller.hpp"
#include "devsim/sim_state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <limits>
#include <set>
#include <sstream>

namespace zelvo::devsim {

namespace {

using nlohmann::json;

// One checked entry of the description. Both option sets exist, but only the one that `kind`
// selects is filled from the entry and handed to a controller; the other is left unused.
struct Planned {
  std::string kind;
  std::string id;
  LegacyControllerOptions legacy;
  SecureControllerOptions secure;
  std::vector<LinkDrop> link_drops;
};

// An absent optional member comes back as empty text. That is unambiguous, because a member that
// is present but empty, null or not a string is refused, so a caller can read empty as not given.
Result<std::string> text_member(const json& entry, const char* key, std::size_t index, bool required) {
  if (!entry.contains(key)) {
    if (required) return fail("simulated device " + std::to_string(index) + ": \"" + key + "\" is missing");
    return std::string{};
  }
  if (!entry[key].is_string() || entry[key].get<std::string>().empty()) {
    return fail("simulated device " + std::to_string(index) + ": \"" + key + "\" must be a non-empty text");
  }
  return entry[key].get<std::string>();
}

// "files": {path: content} where content is text, or JSON written compact;
// "show": the show (text or JSON), kept as "/show.json".
Result<std::map<std::string, std::string>> files_member(const json& entry, const std::string& where) {
  std::map<std::string, std::string> files;
  // A string is taken as it is, without quotes; any other value is serialised without spaces, so
  // {"cues": [1, 2]} is stored as {"cues":[1,2]}.
  auto content = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  if (entry.contains("files")) {
    if (!entry["files"].is_object()) return fail(where + ": \"files\" must be an object of path and content");
    for (const auto& [path, value] : entry["files"].items()) {
      if (!path.starts_with('/')) return fail(where + ": file path \"" + path + "\" must begin with \"/\"");
      files[path] = content(value);
    }
  }
  // Done after "files", so that "show" wins when "files" names /show.json as well.
  if (entry.contains("show")) files["/show.json"] = content(entry["show"]);
  return files;
}

// "sdFiles": {path: size in bytes}, the media on the SD card.
Result<std::map<std::string, std::uint64_t>> sd_files_member(const json& entry, const std::string& where) {
  std::map<std::string, std::uint64_t> files;
  // The member must be present: indexing a const JSON object with a missing key is undefined, so
  // the caller tests for it first. The same holds for the faults below.
  const auto& given = entry["sdFiles"];
  if (!given.is_object()) return fail(where + ": \"sdFiles\" must be an object of path and size");
  for (const auto& [path, size] : given.items()) {
    if (!path.starts_with('/')) return fail(where + ": file path \"" + path + "\" must begin with \"/\"");
    // The parser stores a whole number without a minus sign as unsigned, so this one test refuses
    // -1, 1.5 and "12" alike.
    if (!size.is_number_unsigned()) return fail(where + ": the size of \"" + path + "\" must be a whole number");
    files[path] = size.get<std::uint64_t>();
  }
  return files;
}

// "faults": {"linkDrops": [{"afterMs": n, "forMs": n}]}. An unknown fault is
// an error: a misspelt one would otherwise never happen, silently.
Result<std::vector<LinkDrop>> faults_member(const json& entry, const std::string& where) {
  const auto& faults = entry["faults"];
  if (!faults.is_object()) return fail(where + ": \"faults\" must be an object");
  std::vector<LinkDrop> drops;
  for (const auto& [name, value] : faults.items()) {
    if (name != "linkDrops") return fail(where + ": unknown fault \"" + name + "\"");
    const std::string bad = where + ": \"linkDrops\" must be [{afterMs, forMs}] with forMs above 0";
    if (!value.is_array()) return fail(bad);
    for (const auto& drop : value) {
      if (!drop.is_object() || !drop.contains("afterMs") || !drop.contains("forMs")) return fail(bad);
      const auto& after = drop["afterMs"];
      const auto& length = drop["forMs"];
      // A drop may start at 0 ms but must last at least 1 ms. With afterMs 20000 and forMs 5000
      // the controller is gone from 20 s to 25 s after the start.
      if (!after.is_number_unsigned() || !length.is_number_unsigned() || length.get<std::uint64_t>() == 0) return fail(bad);
      drops.push_back({std::chrono::milliseconds(after.get<std::uint64_t>()), std::chrono::milliseconds(length.get<std::uint64_t>())});
    }
  }
  return drops;
}

// Checks one entry and fills the options of its kind, stopping at the first error. Options start
// from their defaults and change only where a member is given. Members that belong to the other
// kind are passed over, so "pairingMode" on a legacy entry has no effect.
Result<Planned> plan(const json& entry, std::size_t index) {
  const auto where = "simulated device " + std::to_string(index);
  if (!entry.is_object()) return fail(where + " is not an object");
  auto kind = text_member(entry, "kind", index, true);
  if (!kind) return fail(kind.error());
  auto id = text_member(entry, "id", index, true);
  if (!id) return fail(id.error());
  if (*kind != "legacy" && *kind != "secure") return fail(where + ": unknown kind \"" + *kind + "\"");
  const bool legacy = *kind == "legacy";

  Planned p{*kind, *id, {}, {}, {}};
  // These references pick the option set once, so the loop below can serve both kinds. They point
  // into `p`, and the firmware text goes to a differently named field in each kind.
  auto& name = legacy ? p.legacy.name : p.secure.name;
  auto& model = legacy ? p.legacy.model : p.secure.model;
  auto& firmware = legacy ? p.legacy.firmware : p.secure.fw_ver;
  auto& serial = legacy ? p.legacy.serial : p.secure.serial;
  for (auto [key, field] : {std::pair{"name", &name}, std::pair{"model", &model}, std::pair{"firmware", &firmware},
                            std::pair{"serial", &serial}}) {
    auto value = text_member(entry, key, index, false);
    if (!value) return fail(value.error());
    // Empty means the member was absent, so the default from the options stays.
    if (!value->empty()) *field = *value;
  }
  if (entry.contains("rssi")) {
    const auto& r = entry["rssi"];
    // The lower bound keeps the cast below exact: -40000 does not fit 16 bits and would turn into
    // 25536.
    if (!r.is_number_integer() || r.get<long long>() < std::numeric_limits<std::int16_t>::min() ||
        r.get<long long>() > 0) {
      return fail(where + ": \"rssi\" must be a whole number of dBm, at most 0");
    }
    (legacy ? p.legacy.rssi : p.secure.rssi) = static_cast<std::int16_t>(r.get<long long>());
  }
  // A legacy controller's answers come a moment after the write, as from a
  // controller that carries the command out first; a secure one answers at
  // once unless told otherwise.
  if (legacy) p.legacy.reply_latency = std::chrono::milliseconds(20);
  // Read after the legacy default is set, so that a given value replaces it; an explicit 0 makes a
  // legacy controller answer without delay.
  if (entry.contains("replyLatencyMs")) {
    const auto& l = entry["replyLatencyMs"];
    if (!l.is_number_unsigned() || l.get<std::uint64_t>() > 5000) {
      return fail(where + ": \"replyLatencyMs\" must be between 0 and 5000");
    }
    (legacy ? p.legacy.reply_latency : p.secure.reply_latency) = std::chrono::milliseconds(l.get<std::uint64_t>());
  }
  if (legacy && entry.contains("advertiseService")) {
    if (!entry["advertiseService"].is_boolean()) return fail(where + ": \"advertiseService\" must be true or false");
    p.legacy.advertise_service = entry["advertiseService"].get<bool>();
  }
  if (!legacy && entry.contains("pairingMode")) {
    if (!entry["pairingMode"].is_boolean()) return fail(where + ": \"pairingMode\" must be true or false");
    p.secure.pairing_mode = entry["pairingMode"].get<bool>();
  }
  if (!legacy && entry.contains("authModel")) {
    const auto& a = entry["authModel"];
    if (!a.is_number_unsigned() || a.get<std::uint64_t>() > 255) {
      return fail(where + ": \"authModel\" must be between 0 and 255");
    }
    p.secure.auth_model = static_cast<std::uint8_t>(a.get<std::uint64_t>());
  }
  // The map built here replaces the one in the options as a whole. Either member alone is enough
  // to do so.
  if (entry.contains("files") || entry.contains("show")) {
    auto files = files_member(entry, where);
    if (!files) return fail(files.error());
    (legacy ? p.legacy.files : p.secure.files) = std::move(*files);
  }
  if (entry.contains("faults")) {
    auto drops = faults_member(entry, where);
    if (!drops) return fail(drops.error());
    p.link_drops = std::move(*drops);
  }
  if (entry.contains("sdFiles")) {
    auto files = sd_files_member(entry, where);
    if (!files) return fail(files.error());
    (legacy ? p.legacy.sd_files : p.secure.sd_files) = std::move(*files);
  }
  if (entry.contains("wifi")) {
    // {"joinMs": n, "keepsOldNetwork": b, "networks": [{"ssid", "rssi", "secure", "password"}]}: the networks in range.
    const auto& w = entry["wifi"];
    auto& wifi = legacy ? p.legacy.wifi : p.secure.wifi;
    const std::string bad = where + ": \"wifi\" must be {joinMs, keepsOldNetwork, networks: [{ssid, rssi, secure, password}]}";
    if (!w.is_object()) return fail(bad);
    if (w.contains("joinMs")) {
      if (!w["joinMs"].is_number_unsigned()) return fail(bad);
      wifi.join_time = std::chrono::milliseconds(w["joinMs"].get<std::uint64_t>());
    }
    if (w.contains("keepsOldNetwork")) {
      if (!w["keepsOldNetwork"].is_boolean()) return fail(bad);
      wifi.keep_old_network = w["keepsOldNetwork"].get<bool>();
    }
    if (w.contains("networks")) {
      if (!w["networks"].is_array()) return fail(bad);
      // A given list replaces the default networks instead of adding to them, so an empty list
      // leaves none in range. Without the member the defaults stay.
      wifi.networks.clear();
      for (const auto& n : w["networks"]) {
        if (!n.is_object() || !n.contains("ssid") || !n["ssid"].is_string()) return fail(bad);
        // Only "ssid" is required; a network that gives nothing else has a level of -60, is secure
        // and has an empty password.
        wifi.networks.push_back({n["ssid"].get<std::string>(), n.value("rssi", -60), n.value("secure", true),
                                          n.value("password", std::string())});
      }
    }
  }
  if (!legacy && entry.contains("openDataPlane")) {
    if (!entry["openDataPlane"].is_boolean()) return fail(where + ": \"openDataPlane\" must be true or false");
    p.secure.open_data_plane = entry["openDataPlane"].get<bool>();
  }
  // The slots are read before the keys, whatever their order in the JSON, because the number of
  // keys is checked against them.
  if (!legacy && entry.contains("enrollmentSlots")) {
    const auto& n = entry["enrollmentSlots"];
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 255) {
      return fail(where + ": \"enrollmentSlots\" must be between 0 and 255");
    }
    p.secure.enrollment_slots = n.get<std::size_t>();
  }
  if (!legacy && entry.contains("enrollmentKeys")) {
    const auto& keys = entry["enrollmentKeys"];
    if (!keys.is_array()) return fail(where + ": \"enrollmentKeys\" must be a list of 64 hexadecimal digits each");
    for (const auto& k : keys) {
      // An entry that is not a string becomes an empty optional, so it meets the same error as
      // text that does not convert to a key.
      auto key = k.is_string() ? enrollment_key_from_hex(k.get<std::string>()) : std::nullopt;
      if (!key) return fail(where + ": \"enrollmentKeys\" must be a list of 64 hexadecimal digits each");
      p.secure.enrollment_keys.push_back(*key);
    }
    // Compared after all keys are in: 4 keys fit 4 slots, a fifth is refused. If "enrollmentSlots"
    // is not given, the default number of slots is the limit.
    if (p.secure.enrollment_keys.size() > p.secure.enrollment_slots) {
      return fail(where + ": more \"enrollmentKeys\" than \"enrollmentSlots\"");
    }
  }
  if (entry.contains("chunkSize")) {
    const auto& c = entry["chunkSize"];
    // A secure reply frame holds at most 224 bytes of plaintext, its TLVs included.
    const std::uint64_t limit = legacy ? 512 : 200;
    // For a secure controller, 200 bytes of data leave 24 of the 224 for the TLVs around them, so
    // raising the limit needs that sum checked again.
    if (!c.is_number_unsigned() || c.get<std::uint64_t>() == 0 || c.get<std::uint64_t>() > limit) {
      return fail(where + ": \"chunkSize\" must be between 1 and " + std::to_string(limit));
    }
    (legacy ? p.legacy.chunk_size : p.secure.reply_chunk) = c.get<std::size_t>();
  }
  return p;
}


// What a controller kept from an earlier run replaces what its description says.
void apply_state(Planned& p, const SimDeviceState& kept) {
  // Files are replaced as a whole, not merged: a file added to the description later does not
  // appear while a kept state exists for that controller. Options not assigned here, such as the
  // signal level or the SD card files, still follow the description.
  if (p.kind == "legacy") {
    p.legacy.name = kept.name;
    p.legacy.files = kept.files;
    return;
  }
  p.secure.name = kept.name;
  p.secure.files = kept.files;
  // These two are optional in the kept state; where they are absent the description's value
  // stands. An empty key list that is present does replace the described keys.
  if (kept.enrollment_keys) p.secure.enrollment_keys = *kept.enrollment_keys;
  if (kept.pairing_mode) p.secure.pairing_mode = *kept.pairing_mode;
  p.secure.wifi_config = kept.wifi;
  p.secure.lan_key = kept.lan_key;
}

// Plans the whole array or fails on the first bad entry. An empty array is valid and gives no
// controllers. Positions in error messages count from 0.
Result<std::vector<Planned>> plan_all(std::string_view json_text) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which is tested before
  // anything else is asked of it.
  auto doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return fail("simulated devices: not valid JSON");
  if (!doc.is_array()) return fail("simulated devices: expected a JSON array");

  std::vector<Planned> planned;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto p = plan(doc[i], i);
    if (!p) return fail(p.error());
    // Ids must be unique because the kept state is looked up by id; two entries sharing one would
    // both take the same state.
    if (!ids.insert(p->id).second) return fail("simulated device " + std::to_string(i) + ": id \"" + p->id + "\" is used twice");
    planned.push_back(std::move(*p));
  }
  return planned;
}

std::vector<SimDevice> add_planned(std::vector<Planned>& planned, platform::ble::SimCentral& central) {
  std::vector<SimDevice> added;
  for (auto& p : planned) {
    std::shared_ptr<platform::ble::SimPeripheralModel> model;
    if (p.kind == "legacy") {
      model = std::make_shared<LegacyController>(p.legacy);
    } else {
      model = std::make_shared<SecureController>(p.secure);
    }
    auto control = central.add_peripheral(p.id, model);
    // A restart drops the link of the peripheral that carries the controller.
    LinkDropper drop = [weak = std::weak_ptr(control)] {
      if (auto c = weak.lock()) c->drop_link();
    };
    // Exactly one of the two casts succeeds, since the model was built above as one kind or the
    // other. Both must run before `model` is moved into the result.
    if (auto legacy = std::dynamic_pointer_cast<LegacyController>(model)) legacy->set_link_dropper(drop);
    if (auto secure = std::dynamic_pointer_cast<SecureController>(model)) secure->set_link_dropper(drop);
    // The link drops are only handed on here; nothing in this function starts a timer for them.
    added.push_back({.kind = p.kind, .id = p.id, .control = std::move(control), .model = std::move(model), .link_drops = p.link_drops});
  }
  return added;
}

// Empty only when the file cannot be opened. An empty file gives empty text, which then fails as
// invalid JSON. Binary mode keeps line ends as they are stored.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state an earlier run left, or none (said on standard error).
std::optional<SimState> kept_state(const std::filesystem::path& description) {
  const auto path = sim_state_path(description);
  std::error_code ignored;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // having no state file.
  if (!std::filesystem::exists(path, ignored)) {
    std::cerr << "[sim] no state file " << path.string()
              << " yet: the simulated controllers start from their description\n";
    return std::nullopt;
  }
  auto text = read_text(path);
  // A file that cannot be read and one that cannot be parsed end in the same message and the same
  // result. Neither stops the start, unlike an error in the description.
  auto state = text ? parse_sim_state(*text) : Result<SimState>(fail("it cannot be read"));
  if (!state) {
    std::cerr << "[sim] the state file " << path.string() << " is not usable (" << state.error()
              << "): the simulated controllers start from their description\n";
    return std::nullopt;
  }
  return std::move(*state);
}

}  // namespace

// Starts from the text alone: no state is read or saved, and `save_state` stays empty, so a caller
// must test it before calling it.
Result<std::vector<SimDevice>> add_sim_devices(std::string_view json_text, platform::ble::SimCentral& central) {
  auto planned = plan_all(json_text);
  if (!planned) return fail(planned.error());
  return add_planned(*planned, central);
}

Result<std::vector<SimDevice>> add_sim_devices_from_file(const std::filesystem::path& path,
                                                         platform::ble::SimCentral& central) {
  auto text = read_text(path);
  if (!text) return fail("simulated devices: cannot read " + path.string());
  auto planned = plan_all(*text);
  if (!planned) return fail(planned.error());
  // State has to be applied before the controllers are built, because they take their options at
  // construction. A kept id that is no longer described is ignored, and a described one without
  // state starts as described.
  if (auto state = kept_state(path)) {
    for (auto& p : *planned) {
      if (auto it = state->find(p.id); it != state->end()) apply_state(p, it->second);
    }
  }
  auto added = add_planned(*planned, central);
  // The keeper lives as long as a controller that reports to it.
  auto keeper = std::make_shared<SimStateKeeper>(path, added);
  for (auto& d : added) {
    // Each copy of this callback shares ownership of the keeper, which therefore outlives this
    // function. All controllers share one keeper, so a change in any of them calls the same save.
    auto save = [keeper] { keeper->save(); };
    d.save_state = save;
    if (auto secure = std::dynamic_pointer_cast<SecureController>(d.model)) secure->set_change_listener(save);
    if (auto legacy = std::dynamic_pointer_cast<LegacyController>(d.model)) legacy->set_change_listener(save);
  }
  // Saves once after the listeners are set, so the starting state is written even if no controller
  // ever reports a change.
  keeper->save();
  return added;
}

}  // namespace zelvo::devsim
