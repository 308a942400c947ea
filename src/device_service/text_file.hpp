#pragma once

#include <filesystem>
#include <string>

#include "platform/common/result.hpp"

namespace zelvo::device_service {

// The whole file as bytes; fails with the system's text (a directory included).
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace zelvo::device_service
