#include "enrollment_store/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "enrollment_store/enrollment_store.hpp"

namespace zelvo::enrollment_store::detail {
namespace {

std::string system_error_text(int error) { return std::generic_category().message(error); }

// Closes the descriptor and removes the temporary file unless it was renamed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void kept() { path_.clear(); }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write enrollment store: " + system_error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

KeyMap load_map(const std::optional<std::filesystem::path>& path) {
  if (!path) return KeyMap::object();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return KeyMap::object();
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return KeyMap::object();
  KeyMap map = KeyMap::parse(text, nullptr, /*allow_exceptions=*/false);
  if (map.is_discarded() || !map.is_object()) return KeyMap::object();
  for (const auto& [serial, value] : map.items()) {
    if (!value.is_string()) return KeyMap::object();
  }
  return map;
}

Status save_map(const std::optional<std::filesystem::path>& path, const KeyMap& map) {
  if (!path) return fail(std::string(kPathNotInitialised));
  std::error_code ignored;
  if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ignored);

  std::string text;
  try {
    text = map.dump(2);
  } catch (const std::exception& e) {
    return fail(std::string("serialize enrollment store: ") + e.what());
  }

  // Same directory, so the rename stays on one file system and is atomic.
  std::string pattern = path->string() + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail("write enrollment store: " + system_error_text(errno));
  TempFile temp(fd, name.data());

  if (auto ok = write_all(temp.fd(), text); !ok) return ok;
  if (::fsync(temp.fd()) != 0) return fail("write enrollment store: " + system_error_text(errno));
  if (temp.close() != 0) return fail("write enrollment store: " + system_error_text(errno));
  if (::rename(temp.path().c_str(), path->c_str()) != 0) {
    return fail("write enrollment store: " + system_error_text(errno));
  }
  temp.kept();

  // Make the rename itself durable; the data is already safe either way.
  const auto dir = path->has_parent_path() ? path->parent_path() : std::filesystem::path(".");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Result<bool> remove_from_file(const std::optional<std::filesystem::path>& path,
                              std::string_view serial, std::optional<std::string_view> only_if) {
  KeyMap map = load_map(path);
  const auto it = map.find(serial);
  if (it == map.end()) return false;
  if (only_if && it->get_ref<const std::string&>() != *only_if) return false;
  map.erase(it);
  if (auto ok = save_map(path, map); !ok) return fail(ok.error());
  return true;
}

}  // namespace zelvo::enrollment_store::detail
