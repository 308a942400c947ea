/*
 * Keeps a JSON file per device and loads, merges into, replaces or deletes it. Loading and saving
 * share the same strict reader, but loading reports its errors while saving starts again from an
 * empty map. Saving and removing hold one mutex per file path around their work; loading takes no
 * lock and depends on the file being replaced whole.
 */
#include "device_service/file_cache.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "device_service/text_file.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/files/replace_file.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace zelvo::device_service::file_cache {
namespace {

namespace fs = std::filesystem;
using Map = nlohmann::ordered_json;

// Windows does not accept these in file names, and a "/" left in an id would turn the name into a
// sub-path.
constexpr std::string_view kForbidden = "*/:<>?\\|\"";

Result<std::string> read_text(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return text;
  // Checked before parsing, so load reports bad bytes as a read failure and not as a parse
  // failure.
  if (!platform::encoding::is_valid_utf8(std::string_view(*text))) return fail("stream did not contain valid UTF-8");
  return text;
}

bool has_metadata(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path whose status cannot be read counts as absent: load then answers an empty object and
  // save begins with an empty map.
  return !ec && fs::exists(path, ec);
}

// Only "md5" and "content" of each entry are kept.
Result<Map> parse_map(std::string_view text) {
  auto parsed = platform::json::parse_strict_record(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected a map of cache entries");
  Map out = Map::object();
  for (const auto& [key, entry] : parsed->items()) {
    // One malformed entry fails the whole map, so no caller ever works with part of a file.
    if (!entry.is_object()) return fail("cache entry `" + key + "` is not an object");
    for (const char* member : {"md5", "content"}) {
      auto it = entry.find(member);
      if (it == entry.end()) return fail("cache entry `" + key + "`: missing field `" + member + "`");
      if (!it->is_string()) return fail("cache entry `" + key + "`: `" + member + "` is not a string");
    }
    out[key] = Map{{"md5", entry.at("md5")}, {"content", entry.at("content")}};
  }
  return out;
}

std::string key_list(const Map& map) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, entry] : map.items()) {
    if (!first) out += ", ";
    first = false;
    out += nlohmann::json(key).dump();
  }
  return out + "]";
}

}  // namespace

// Works on bytes: "AA:BB" becomes "AA-BB.json", and other multi-byte characters pass through
// unchanged.
std::string file_name_for(std::string_view device_id) {
  std::string out;
  out.reserve(device_id.size() + 5);
  for (std::size_t i = 0; i < device_id.size(); ++i) {
    // Unsigned, because a signed char would make bytes from 0x80 up negative and the test below
    // 0x20 would replace them.
    const auto c = static_cast<unsigned char>(device_id[i]);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < device_id.size()) {
      const auto next = static_cast<unsigned char>(device_id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += '-';
        // Skips the second byte so the pair gives a single "-": the bytes 41 C2 85 42 become
        // "A-B".
        ++i;
        continue;
      }
    }
    if (c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '-';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + ".json";
}

fs::path file_path(const fs::path& data_dir, std::string_view device_id) {
  return data_dir / kDirectory / file_name_for(device_id);
}

std::shared_ptr<std::mutex> change_lock(const fs::path& data_dir, std::string_view device_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  // Keyed by the file's path, not the id, so ids that map to one file name share one mutex. The
  // registry holds weak pointers: a mutex lives while some caller keeps it, and an expired or new
  // slot gets a fresh one.
  auto& slot = registry[file_path(data_dir, device_id).string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

Result<nlohmann::ordered_json> load(const fs::path& data_dir, std::string_view device_id) {
  const auto path = file_path(data_dir, device_id);
  const std::string id(device_id);
  if (!has_metadata(path)) {
    platform::log::out("ble-cache", "load: no cache file for " + id);
    return Map::object();
  }
  auto text = read_text(path);
  if (!text) return fail("Failed to read BLE cache: " + text.error());
  auto map = parse_map(*text);
  if (!map) {
    platform::log::out("ble-cache", "load: parse error for " + id + ": " + map.error());
    return fail("Failed to parse BLE cache: " + map.error());
  }
  platform::log::out("ble-cache", "load: " + id + " \u2014 keys=" + key_list(*map));
  return std::move(*map);
}

Status save(const fs::path& data_dir, std::string_view device_id, std::string_view key, std::string_view md5,
            std::string_view content) {
  const auto dir = data_dir / kDirectory;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create BLE cache dir: " + ec.message());
  const auto path = dir / file_name_for(device_id);

  // The shared pointer is declared before the guard so that it is destroyed after it; it may be
  // the mutex's last owner. The hold spans reading to replacing: otherwise two saves adding "a"
  // and "b" could both read the old map, and the later write would lose the other's key.
  auto lock_of_file = change_lock(data_dir, device_id);
  std::lock_guard lock(*lock_of_file);
  Map map = Map::object();
  if (has_metadata(path)) {
    if (auto text = read_text(path)) {
      if (auto existing = parse_map(*text)) map = std::move(*existing);
    }
  }
  map[std::string(key)] = Map{{"md5", std::string(md5)}, {"content", std::string(content)}};
  platform::log::out("ble-cache", "save: " + std::string(device_id) + " key=" + std::string(key) +
                                      " md5=" + std::string(md5) + " total_keys=" + key_list(map));
  std::string text;
  try {
    // Throws on text that is not valid UTF-8, for example in the content. The write comes
    // afterwards, so a failure here leaves the old file as it was.
    text = map.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Failed to serialize BLE cache: ") + e.what());
  }
  if (auto written = platform::files::replace_file(path, as_bytes(text)); !written) {
    return fail("Failed to write BLE cache: " + written.error());
  }
  return {};
}

Result<bool> remove(const fs::path& data_dir, std::string_view device_id) {
  auto lock_of_file = change_lock(data_dir, device_id);
  std::lock_guard lock(*lock_of_file);
  std::error_code error;
  const auto path = file_path(data_dir, device_id);
  // An absent file gives false without setting the error, which is how "nothing to delete" differs
  // from a failed deletion.
  const bool removed = fs::remove(path, error);
  if (error) return fail(error.message());
  return removed;
}

}  // namespace zelvo::device_service::file_cache
