#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvo::updater {
namespace fs = std::filesystem;

namespace {

// A fresh, empty, private folder beside `dir`, named after it.
Result<fs::path> make_beside(const fs::path& dir, std::string_view purpose) {
  std::string pattern = (dir.parent_path() / ("." + dir.filename().string() + "." + std::string(purpose) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot make a folder beside " + dir.string() + ": " + std::strerror(errno));
  }
  return fs::path(pattern);
}

// An exclusive lock on a folder for as long as this lives; it follows the
// folder through renames. Taken by an install on the folders it works with.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Whether nobody holds a FolderLock on `dir` now.
bool unclaimed(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// So the renames survive a power cut, not only a crash of this process.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Puts `fresh` at `dir`. Where the file system can exchange two names in one
// step, the old copy ends up at `fresh`; elsewhere the old copy steps aside
// first and comes back when the second rename fails.
Status swap_in(const fs::path& fresh, const fs::path& dir, const FolderRenames& renames) {
  if (renames.exchange(fresh, dir) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return fail("cannot put the update in place of " + dir.string() + ": " + std::strerror(errno));
  }
  auto aside = make_beside(dir, "old");
  if (!aside) return fail(aside.error());
  // The new name must be free for rename(2) to move a folder there.
  ::rmdir(aside->c_str());
  if (renames.rename(dir, *aside) != 0) {
    return fail("cannot put the update in place of " + dir.string() + ": " + std::strerror(errno));
  }
  if (renames.rename(fresh, dir) != 0) {
    const std::string why = std::strerror(errno);
    if (renames.rename(*aside, dir) != 0) {
      // Nothing stands at the install's place now: say where the old copy is,
      // so the user can move it back.
      return fail("cannot put the update in place of " + dir.string() + ": " + why +
                  "; the installed copy could not be moved back and now stands at " + aside->string() + " (" +
                  std::strerror(errno) + ")");
    }
    return fail("cannot put the update in place of " + dir.string() + ": " + why);
  }
  // Both now stand where the caller removes them.
  renames.rename(*aside, fresh);
  return {};
}

}  // namespace

int FolderRenames::system_exchange(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
}

int FolderRenames::system_rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }

std::vector<fs::path> remove_leftovers(const InstalledCopy& copy) {
  std::vector<fs::path> removed;
  const std::string update_prefix = "." + copy.dir.filename().string() + ".update-";
  const std::string old_prefix = "." + copy.dir.filename().string() + ".old-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(copy.dir.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(update_prefix) && !name.starts_with(old_prefix)) continue;
    std::error_code kind;
    if (!entry.is_directory(kind) || entry.is_symlink(kind)) continue;
    // An install still running in another copy holds its folders.
    if (!unclaimed(entry.path())) continue;
    std::error_code gone;
    fs::remove_all(entry.path(), gone);
    if (!gone) removed.push_back(entry.path());
  }
  return removed;
}

Result<InstalledCopy> locate_installed_copy(const fs::path& executable) {
  std::error_code ec;
  const fs::path program = fs::weakly_canonical(executable, ec);
  if (ec) return fail(std::string(kNotInstalled));
  const fs::path dir = program.parent_path();
  auto manifest = read_manifest(dir);
  if (!manifest || manifest->package != kPackageName || program.filename() != kExecutableFile) {
    return fail(std::string(kNotInstalled));
  }
  return InstalledCopy{dir, std::move(*manifest)};
}

std::optional<std::string> replace_refusal(const InstalledCopy& copy) {
  struct stat info{};
  const fs::path parent = copy.dir.parent_path();
  if (::stat(copy.dir.c_str(), &info) != 0 || info.st_uid != ::geteuid() || ::access(copy.dir.c_str(), W_OK | X_OK) != 0 ||
      ::access(parent.c_str(), W_OK | X_OK) != 0) {
    return std::string(kSystemManaged);
  }
  return std::nullopt;
}

Result<fs::path> replace_installed_copy(const InstalledCopy& copy, ByteView package, std::string_view version,
                                        const FolderRenames& renames) {
  if (auto refusal = replace_refusal(copy)) return fail(*refusal);
  auto staging = make_beside(copy.dir, "update");
  if (!staging) return fail(staging.error());
  // Held until the end, so a copy starting meanwhile leaves these folders be.
  const FolderLock staging_lock(*staging);
  const FolderLock install_lock(copy.dir);
  Status ready = unpack_package(package, *staging);
  if (ready) ready = check_unpacked(*staging, version);
  if (ready) {
    // The new folder takes the old one's permissions (mkdtemp made it private).
    struct stat info{};
    if (::stat(copy.dir.c_str(), &info) != 0 || ::chmod(staging->c_str(), info.st_mode & 07777) != 0) {
      ready = fail("cannot prepare the update beside " + copy.dir.string());
    }
  }
  if (ready) {
    sync_dir(*staging);
    ready = swap_in(*staging, copy.dir, renames);
  }
  remove_quietly(*staging);
  if (!ready) return fail(ready.error());
  sync_dir(copy.dir.parent_path());
  return copy.dir / kExecutableFile;
}

}  // namespace zelvo::updater
