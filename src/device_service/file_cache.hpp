#pragma once

// The per-device file cache: one JSON file per device in
// {data dir}/ble-file-cache, mapping the front end's cache keys to
// {"md5", "content"}. Whether a copy is still valid is the front end's call.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::device_service::file_cache {

inline constexpr std::string_view kDirectory = "ble-file-cache";

// The device id with each of * / : < > ? \ | " and every control character
// (U+0000-U+001F, U+007F-U+009F) replaced by "-", then ".json". The device
// reset deletes the file of this name.
std::string file_name_for(std::string_view device_id);
std::filesystem::path file_path(const std::filesystem::path& data_dir, std::string_view device_id);

// The device's map as {key: {"md5", "content"}}; an empty object when it has
// no file. Fails with "Failed to read BLE cache: {e}" or "Failed to parse BLE
// cache: {e}".
Result<nlohmann::ordered_json> load(const std::filesystem::path& data_dir, std::string_view device_id);

// Adds or replaces one entry. A missing, unreadable or damaged file counts as
// empty. The file is replaced whole through a temporary file, and saves of one
// file are serialised so that overlapping saves keep each other's entries.
Status save(const std::filesystem::path& data_dir, std::string_view device_id, std::string_view key,
            std::string_view md5, std::string_view content);

// The lock that serialises the changes (save, remove) of one device's cache file.
std::shared_ptr<std::mutex> change_lock(const std::filesystem::path& data_dir, std::string_view device_id);

// Deletes the device's cache file, under the same per-file lock as save, so a
// save in progress cannot bring the file back after it. True when a file was
// removed, false when there was none; the system's error text otherwise.
Result<bool> remove(const std::filesystem::path& data_dir, std::string_view device_id);

}  // namespace zelvo::device_service::file_cache
