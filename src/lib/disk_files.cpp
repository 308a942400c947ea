#include "lib/disk_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "platform/http/messages.hpp"

namespace zelvo::lib {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void renamed() { path_.clear(); }

 private:
  int fd_;
  std::filesystem::path path_;
};

// A new file beside `target` that no one else created: O_EXCL with a random
// suffix, tried again on the rare name collision.
Result<int> create_beside(const std::filesystem::path& target, mode_t mode, std::filesystem::path& created) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = target;
    candidate += ".tmp-" + std::to_string(random()) + std::to_string(random());
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      created = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail(errno_text(EEXIST));
}

}  // namespace

Result<Bytes> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  Bytes contents;
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    if (n == 0) break;
    contents.insert(contents.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return contents;
}

Status replace_file(const std::filesystem::path& path, ByteView contents) {
  // Replace what a link points to, not the link itself.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::exists(path, ec) ? std::filesystem::canonical(path, ec) : path;
  if (ec) target = path;

  mode_t mode = 0666;  // narrowed by the umask, as for any new file
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  if (replacing) mode = existing.st_mode & 07777;

  std::filesystem::path temp_path;
  auto fd = create_beside(target, mode, temp_path);
  if (!fd) return fail(std::move(fd.error()));
  TempFile temp_file(*fd, std::move(temp_path));
  TempFile* temp = &temp_file;
  // open() applied the umask; a replaced file keeps its own bits exactly.
  if (replacing && ::fchmod(temp->fd(), mode) != 0) return fail(errno_text(errno));

  const std::uint8_t* at = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(temp->fd(), at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(temp->fd()) != 0) return fail(errno_text(errno));
  if (temp->close() != 0) return fail(errno_text(errno));
  if (::rename(temp->path().c_str(), target.c_str()) != 0) return fail(errno_text(errno));
  temp->renamed();
  return {};
}

std::string display_path(const std::filesystem::path& path) {
  return platform::http::utf8_lossy(as_bytes(path.native()));
}

}  // namespace zelvo::lib
