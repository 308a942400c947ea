/*
 * Keeps the managed devices and their names in a JSON file and reads them back. Loading reads the
 * text and parses it into a PersistedBleState. A change goes the other way: it is applied to the
 * BleServiceState first, then the whole state is serialized and the file replaced. Failures travel
 * as error texts, each step adding its own context. The functions that use the service state take
 * no lock themselves.
 */
#include "device_service/persistence.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "device_service/text_file.hpp"
#include "platform/files/replace_file.hpp"
#include "platform/json/json.hpp"

namespace zelvo::device_service {
namespace {

namespace fs = std::filesystem;
using platform::json::Record;

// Shared by the parser and the serializer. Under a changed id key, files already written would
// fail to load; under a changed name key, their names would be silently skipped.
constexpr const char* kIdsKey = "managedDeviceIds";
constexpr const char* kNamesKey = "managedDeviceNames";

}  // namespace

// The id array is required, though it may be empty; the name object may be absent. One entry of
// the wrong type fails the whole parse, so a caller never gets a partial list.
Result<PersistedBleState> parse_persisted_state(std::string_view text) {
  auto parsed = platform::json::parse_strict_record(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected a JSON object");
  PersistedBleState out;
  auto ids = parsed->find(kIdsKey);
  if (ids == parsed->end()) return fail(std::string("missing field `") + kIdsKey + "`");
  if (!ids->is_array()) return fail(std::string("`") + kIdsKey + "` must be an array of strings");
  for (const auto& id : *ids) {
    if (!id.is_string()) return fail(std::string("`") + kIdsKey + "` must be an array of strings");
    out.managed_device_ids.push_back(id.get<std::string>());
  }
  if (auto names = parsed->find(kNamesKey); names != parsed->end()) {
    if (!names->is_object()) return fail(std::string("`") + kNamesKey + "` must be an object of strings");
    // The member's key is the device name and its value the id, so one id may appear under several
    // names.
    for (const auto& [name, id] : names->items()) {
      if (!id.is_string()) return fail(std::string("`") + kNamesKey + "` must be an object of strings");
      out.managed_device_names.emplace_back(name, id.get<std::string>());
    }
  }
  return out;
}

Result<std::string> serialize_persisted_state(const PersistedBleState& persisted) {
  Record names = Record::object();
  for (const auto& [name, id] : persisted.managed_device_names) names[name] = id;
  Record out = Record::object();
  out[kIdsKey] = persisted.managed_device_ids;
  out[kNamesKey] = std::move(names);
  // dump throws on a string that is not valid UTF-8; the exception becomes an ordinary failure
  // here.
  try {
    return out.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// No path or no file gives an empty optional, not an error. A file that exists but cannot be read
// or parsed is an error.
Result<std::optional<PersistedBleState>> load_persisted_state(const std::optional<fs::path>& path) {
  if (!path) return std::optional<PersistedBleState>();
  std::error_code ec;
  (void)fs::status(*path, ec);
  if (ec || !fs::exists(*path, ec)) return std::optional<PersistedBleState>();
  auto text = read_text_file(*path);
  if (!text) return fail("Unable to read BLE persistence file " + path->string() + ": " + text.error());
  auto parsed = parse_persisted_state(*text);
  if (!parsed) return fail("Unable to parse BLE persistence file " + path->string() + ": " + parsed.error());
  return std::optional<PersistedBleState>(std::move(*parsed));
}

Status persist_managed_device_ids(const BleServiceState& state) {
  if (!state.persistence_path) return {};
  const fs::path& path = *state.persistence_path;
  // A bare file name has an empty parent path, which create_directories would reject.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail("Unable to create BLE persistence directory " + path.parent_path().string() + ": " + ec.message());
    }
  }
  PersistedBleState persisted;
  persisted.managed_device_ids.assign(state.managed_device_ids.begin(), state.managed_device_ids.end());
  // Sorting makes the written array independent of the container's iteration order.
  std::ranges::sort(persisted.managed_device_ids);
  persisted.managed_device_names.assign(state.managed_device_names.begin(), state.managed_device_names.end());
  auto text = serialize_persisted_state(persisted);
  if (!text) return fail("Unable to serialize managed BLE devices: " + text.error());
  auto written = platform::files::replace_file(path, as_bytes(*text));
  if (!written) return fail("Unable to write BLE persistence file " + path.string() + ": " + written.error());
  return {};
}

std::string persistence_warning(std::string_view error) { return " Persistence warning: " + std::string(error); }

// An empty result means either that the change was saved or that nothing needed saving. After a
// failed write the change in memory stays.
std::optional<std::string> persist_managed_device(BleServiceState& state, const std::string& device_id,
                                                  const std::optional<std::string>& name, bool managed) {
  if (managed) {
    const bool added = state.managed_device_ids.insert(device_id).second;
    // A given name forces a write even for a known id, since the name may be new or have pointed
    // to another device.
    if (name) {
      state.managed_device_names[*name] = device_id;
    } else if (!added) {
      return std::nullopt;
    }
  } else {
    const bool removed = state.managed_device_ids.erase(device_id) > 0;
    if (name) {
      state.managed_device_names.erase(*name);
    } else if (!removed) {
      return std::nullopt;
    }
  }
  auto written = persist_managed_device_ids(state);
  if (written) return std::nullopt;
  // Appended to the existing text, so a caller that assigns last_event must do so before this call
  // or the warning is lost.
  state.last_event += persistence_warning(written.error());
  return written.error();
}

}  // namespace zelvo::device_service
