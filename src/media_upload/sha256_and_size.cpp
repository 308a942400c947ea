/*
 * Digests and measures a file in one pass: open_regular_file supplies a descriptor, the loop feeds
 * each chunk to the hash and adds its length to the size, and the finished hash is written as hex.
 * The size counts the bytes actually read, so it describes the same content as the digest.
 */
#include "media_upload/sha256_and_size.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/files/open_regular.hpp"

namespace zelvo::media_upload {
namespace {

std::string read_failure(const std::filesystem::path& path, std::string_view error) {
  return "could not read " + path.string() + ": " + std::string(error);
}

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<FileDigest> sha256_and_size(const std::filesystem::path& path) {
  // A picked path may be a pipe or a device: hashing /dev/zero would never end.
  auto opened = platform::files::open_regular_file(path);
  if (!opened) return fail(read_failure(path, opened.error()));
  const int fd = *opened;
  platform::crypto::Sha256 hash;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so trying again neither skips nor repeats content.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(read_failure(path, errno_text(error)));
    }
    // Zero means end of file; an empty file arrives here at once with size 0.
    if (n == 0) break;
    hash.update(ByteView(chunk.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  auto digest = hash.finish();
  if (!digest) return fail(read_failure(path, digest.error()));
  return FileDigest{platform::encoding::hex_encode(*digest), size};
}

}  // namespace zelvo::media_upload
