/*
 * Reads and rewrites the plain JSON file that maps serials to key text. Removal is a
 * read-modify-write of the whole file through load_map and save_map with no lock taken here, so
 * callers must serialise it themselves.
 */
#include "enrollment_store/key_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "enrollment_store/enrollment_store.hpp"
#include "platform/files/replace_file.hpp"
#include "platform/json/json.hpp"

namespace zelvo::enrollment_store::detail {

KeyMap load_map(const std::optional<std::filesystem::path>& path) {
  if (!path) return KeyMap::object();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return KeyMap::object();
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return KeyMap::object();
  auto parsed = platform::json::parse_outside_record(text);
  if (!parsed || !parsed->is_object()) return KeyMap::object();
  KeyMap map = std::move(*parsed);
  // One value that is not a string rejects the whole file: {"A": "ab", "B": 5} loads as empty, not
  // as A alone. Callers may thus read any member as a string without checking.
  for (const auto& [serial, value] : map.items()) {
    if (!value.is_string()) return KeyMap::object();
  }
  return map;
}

Status save_map(const std::optional<std::filesystem::path>& path, const KeyMap& map) {
  if (!path) return fail(std::string(kPathNotInitialised));
  std::error_code ignored;
  // An error here is not returned; the write below decides the outcome.
  if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ignored);

  std::string text;
  try {
    text = map.dump(2);
  } catch (const std::exception& e) {
    return fail(std::string("serialize enrollment store: ") + e.what());
  }

  // Only this user may read the keys; the file itself is replaced, never a link's target.
  auto written = platform::files::replace_file(*path, as_bytes(text), {.mode = 0600, .replace_link_target = false});
  if (!written) return fail("write enrollment store: " + written.error());
  return {};
}

Result<bool> remove_from_file(const std::optional<std::filesystem::path>& path,
                              std::string_view serial, std::optional<std::string_view> only_if) {
  KeyMap map = load_map(path);
  const auto it = map.find(serial);
  // Returning before save_map leaves a file that is missing, unreadable or malformed untouched,
  // since load_map gives an empty map for each.
  if (it == map.end()) return false;
  // The entry goes only while it still holds exactly the text the caller read.
  if (only_if && it->get_ref<const std::string&>() != *only_if) return false;
  map.erase(it);
  if (auto ok = save_map(path, map); !ok) return fail(ok.error());
  return true;
}

}  // namespace zelvo::enrollment_store::detail
