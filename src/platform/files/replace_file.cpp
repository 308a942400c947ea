/*
 * Replaces a file by writing a temporary one in the same directory and renaming it over the
 * target. The steps run in a fixed order: resolve the target, choose the mode, create, write,
 * flush, close, rename, then flush the directory. TempFile owns the descriptor and the name from
 * creation on, so an early return closes and unlinks what was made. Being in the same directory
 * normally keeps both names on one filesystem, which rename needs.
 */
#include "platform/files/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace zelvo::platform::files {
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
    // Cleared even when close fails, so the destructor does not close the same number again after
    // it may have been reused.
    fd_ = -1;
    return rc;
  }
  // Called after the rename succeeds: the temporary name is gone by then, and the empty path tells
  // the destructor to unlink nothing.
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
    // Only a name collision is worth another attempt; a missing directory or a denied permission
    // would fail the same way again.
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail(errno_text(EEXIST));
}

}  // namespace

Status replace_file(const std::filesystem::path& path, ByteView contents, ReplaceOptions options) {
  std::filesystem::path target = path;
  if (options.replace_link_target) {
    std::error_code ec;
    // Renaming onto a symbolic link would replace the link, so it is resolved first. A dangling
    // link does not count as existing, so the link itself is replaced.
    if (std::filesystem::exists(path, ec)) {
      auto resolved = std::filesystem::canonical(path, ec);
      if (!ec) target = std::move(resolved);
    }
  }

  mode_t mode = 0666;
  bool exact_mode = false;
  if (options.mode) {
    mode = *options.mode;
    exact_mode = true;
  } else if (struct stat existing {}; ::stat(target.c_str(), &existing) == 0) {
    // Keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission bits.
    mode = existing.st_mode & 07777;
    exact_mode = true;
  }

  std::filesystem::path temp_path;
  auto fd = create_beside(target, mode, temp_path);
  if (!fd) return fail(std::move(fd.error()));
  TempFile temp(*fd, std::move(temp_path));
  // open() applied the umask; a chosen or kept mode is set exactly.
  if (exact_mode && ::fchmod(temp.fd(), mode) != 0) return fail(errno_text(errno));

  const std::uint8_t* at = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(temp.fd(), at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  // Must come before the rename; otherwise a crash could leave the new name in place with its data
  // not yet on disk.
  if (::fsync(temp.fd()) != 0) return fail(errno_text(errno));
  if (temp.close() != 0) return fail(errno_text(errno));
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(errno_text(errno));
  temp.renamed();

  // Make the rename itself durable; the data is already safe either way.
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Failures here are ignored, because the replacement has already taken place.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace zelvo::platform::files
