/*
 * Reads a regular file into memory chunk by chunk, passes the writing of a file on to the platform
 * layer, and turns a path into text that can be shown.
 */
#include "lib/disk_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/files/replace_file.hpp"
#include "platform/http/messages.hpp"

namespace zelvo::lib {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<Bytes> read_whole_file(const std::filesystem::path& path) {
  // A pipe or a device (/dev/zero, a tty) has no end to read up to.
  auto opened = platform::files::open_regular_file(path);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  Bytes contents;
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The code is saved first because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    if (n == 0) break;
    // Only the first n bytes of the chunk are fresh. A 70,000-byte file may arrive as 65,536 and
    // then 4,464 bytes.
    contents.insert(contents.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return contents;
}

Status replace_file(const std::filesystem::path& path, ByteView contents) {
  return platform::files::replace_file(path, contents);
}

std::string display_path(const std::filesystem::path& path) {
  return platform::http::utf8_lossy(as_bytes(path.native()));
}

}  // namespace zelvo::lib
