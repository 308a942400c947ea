#pragma once

// The small files this module keeps per LAN key in the data folder (counter
// marks, kept status counters): a name that tells nothing of what it is for,
// and one decimal number inside.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client::internal {

// 32 hex digits of SHA-256(label, then a zero byte before each part).
Result<std::string> file_name_for(std::string_view label, std::initializer_list<ByteView> parts);

// The number in the file, none when there is no file; "cannot read {path}" or
// "{path} is damaged" otherwise.
Result<std::optional<std::uint64_t>> read_number_file(const std::filesystem::path& path);

}  // namespace zelvo::lan_client::internal
