#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/common/result.hpp"

namespace zelvo::media_upload {

struct FileDigest {
  std::string sha256;  // 64 lowercase hexadecimal characters
  std::uint64_t size = 0;

  bool operator==(const FileDigest&) const = default;
};

// The SHA-256 and length of the file's whole content, read in pieces so a large
// file is never held in memory. The picker and the media server describe a file
// with this one function, so the controller checks what the picker showed.
// Failure: "could not read <path>: <error>".
Result<FileDigest> sha256_and_size(const std::filesystem::path& path);

}  // namespace zelvo::media_upload
