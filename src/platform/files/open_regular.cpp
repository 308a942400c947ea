/*
 * Opens first and checks the type afterwards with fstat on the descriptor, then restores blocking
 * mode; each failure after the open closes the descriptor, and on success the caller owns it.
 */
#include "platform/files/open_regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zelvo::platform::files {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<int> open_regular_file(const std::filesystem::path& path, bool follow_links) {
  // O_NOCTTY keeps a terminal at the path from becoming the process's controlling terminal before
  // it is refused.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(errno_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(errno_text(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(std::string(kNotARegularFile));
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(errno_text(error));
  }
  return fd;
}

}  // namespace zelvo::platform::files
