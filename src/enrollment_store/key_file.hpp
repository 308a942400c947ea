#pragma once

// The older key file, ble-enrollment-keys.json: one JSON object from serial to
// key text, written with two-space indentation. Read for keys saved by earlier
// versions; rewritten only to take keys out of it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::enrollment_store::detail {

using KeyMap = nlohmann::ordered_json;  // members keep the order the file had

// The file's object. A missing path, a missing, unreadable or malformed file, a
// top level other than an object, or a member value other than a text all give
// an empty object: such a file is then never rewritten.
KeyMap load_map(const std::optional<std::filesystem::path>& path);

// Replaces the file with `map` without ever leaving it half written: a temporary
// file of mode 0600 in the same directory, flushed to disk, renamed over the old
// one. "enrollment store path not initialised", "serialize enrollment store: {e}",
// "write enrollment store: {e}".
Status save_map(const std::optional<std::filesystem::path>& path, const KeyMap& map);

// Takes the serial out of the file when the file holds it; when `only_if` is
// given, only while its text is still that one. Answers whether it rewrote the file.
Result<bool> remove_from_file(const std::optional<std::filesystem::path>& path,
                              std::string_view serial,
                              std::optional<std::string_view> only_if = std::nullopt);

}  // namespace zelvo::enrollment_store::detail
