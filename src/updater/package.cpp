/*
 * Turns the bytes of an update package into files in a directory and decides whether that
 * directory is a usable copy of the application. unpack_package streams the archive entry by
 * entry: each name is first reduced to a relative path, then the entry becomes a folder or a new
 * file. check_unpacked is for the finished result: it reads the manifest through read_manifest and
 * compares it with the announced version. The first failure ends the work and comes back as a
 * message.
 */
#include "updater/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "updater/version.hpp"

namespace zelvo::updater {
namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// A relative path whose every step is a plain name: no "..", no ".", no empty
// step, nothing absolute.
std::optional<fs::path> inside_path(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  // Tested after the stripping, because that can expose a root: ".//etc" has become "/etc" by now,
  // and "/" has become empty.
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path path;
  for (const auto& step : fs::path(std::string(name))) {
    const auto text = step.native();
    // Iterating a path collapses doubled separators, so "a//b" is accepted as a/b, while "a/../b"
    // is refused at its second step even though it would end up inside.
    if (text.empty() || text == "." || text == "..") return std::nullopt;
    path /= step;
  }
  return path;
}

constexpr std::string_view kNoReasonGiven = "it cannot be read, and no reason was given";

// What libarchive said of its last failure. It says nothing of some: a gzip
// stream whose trailer was cut off fails with no message at all.
std::string archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(kNoReasonGiven);
}

// Writes the current entry's data to a new file and gives it the entry's permissions cut to 0755,
// so 04777 becomes 0755: no set-user-id bit and no write access for group or others. The first
// failure is kept in `outcome`; a partly written file stays behind for the caller.
Status write_entry_data(archive* a, const fs::path& target, mode_t mode) {
  // O_EXCL: an entry may not write through a file an earlier entry made.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0755);
  if (fd < 0) return fail("cannot create " + target.string());
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  Status outcome{};
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      outcome = fail("the update package is damaged: " + archive_failure(a));
      break;
    }
    // Sparse gaps are written as zeros by seeking.
    if (offset != written && ::lseek(fd, offset, SEEK_SET) != offset) {
      outcome = fail("cannot write " + target.string());
      break;
    }
    const auto* bytes = static_cast<const char*>(block);
    // write may take fewer bytes than asked, so the rest is offered again. A result of 0 counts as
    // a failure, or the loop might never end.
    for (size_t done = 0; done < size;) {
      const auto n = ::write(fd, bytes + done, size - done);
      if (n <= 0) {
        outcome = fail("cannot write " + target.string());
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (!outcome) break;
    // The end of this block, where the descriptor now stands. After 512 bytes at offset 0, a next
    // block at 4096 differs from 512 and causes a seek.
    written = offset + static_cast<la_int64_t>(size);
  }
  // Brings out write errors the kernel has only buffered so far, while the entry can still be
  // failed for them.
  if (outcome && ::fsync(fd) != 0) outcome = fail("cannot write " + target.string());
  // The descriptor is closed after a failure too, but then the earlier message is the one kept.
  if (::close(fd) != 0 && outcome) outcome = fail("cannot write " + target.string());
  // The mode is set explicitly: the process's umask must not drop the run bit.
  if (outcome && ::chmod(target.c_str(), mode & 0755) != 0) outcome = fail("cannot write " + target.string());
  return outcome;
}

}  // namespace

Result<InstallManifest> read_manifest(const fs::path& dir) {
  std::ifstream in(dir / kManifestFile);
  if (!in) return fail(std::string(kManifestFile) + " is missing in " + dir.string());
  std::stringstream text;
  text << in.rdbuf();
  const auto parsed = platform::json::parse_outside(text.str());
  if (!parsed) return fail(std::string(kManifestFile) + " in " + dir.string() + " is not an install description: " +
                           parsed.error());
  const nlohmann::json& json = *parsed;
  // The order matters: a key is looked up only in an object that contains it, and get<std::string>
  // below would throw on a value of another type.
  if (!json.is_object() || !json.contains("package") || !json["package"].is_string() || !json.contains("version") ||
      !json["version"].is_string()) {
    return fail(std::string(kManifestFile) + " in " + dir.string() + " is not an install description");
  }
  return InstallManifest{json["package"].get<std::string>(), json["version"].get<std::string>()};
}

Status unpack_package(ByteView package, const fs::path& dir) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail("cannot read the update package");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return fail("the update package is not a tar.gz archive: " + archive_failure(a.get()));
  }
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings count as damage too: only ARCHIVE_OK lets an entry through.
    if (r != ARCHIVE_OK) {
      return fail("the update package is damaged: " + archive_failure(a.get()));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    // A tar hard link can be reported as a regular file, so the type alone does not decide; the
    // link target is asked for below as well.
    const auto type = archive_entry_filetype(entry);
    // The entry for the packed folder itself. inside_path would refuse its name, and it is not
    // counted, so an archive holding nothing else is reported as empty.
    if (type == AE_IFDIR && (name == "." || name == "./")) continue;
    const auto relative = inside_path(name);
    if (!relative) return fail("the update package holds a path outside its folder: " + name);
    const fs::path target = dir / *relative;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return fail("cannot create " + target.string());
    } else if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      // An archive need not list a folder before the files in it. For a folder that already exists
      // this does nothing.
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail("cannot create " + target.parent_path().string());
      if (auto written = write_entry_data(a.get(), target, archive_entry_perm(entry)); !written) return written;
    } else {
      return fail("the update package holds an entry that is neither a file nor a folder: " + name);
    }
    ++entries;
  }
  if (entries == 0) return fail("the update package is empty");
  return {};
}

Status check_unpacked(const fs::path& dir, std::string_view version) {
  auto manifest = read_manifest(dir);
  if (!manifest) return fail("the update package is incomplete: " + manifest.error());
  if (manifest->package != kPackageName) {
    return fail("the update package is for " + manifest->package + ", not " + std::string(kPackageName));
  }
  const auto announced = parse_semantic_version(version);
  const auto carried = parse_semantic_version(manifest->version);
  // Compared as parsed versions, not as text; a version that does not parse fails the check even
  // when both texts are equal.
  if (!announced || !carried || compare(*announced, *carried) != 0) {
    return fail("the update package holds version " + manifest->version + ", not the announced " +
                std::string(version));
  }
  struct stat info{};
  const fs::path executable = dir / kExecutableFile;
  // lstat does not follow links, so a symbolic link under the executable's name fails the
  // regular-file test.
  if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
    return fail("the update package is incomplete: " + std::string(kExecutableFile) + " is missing or cannot be run");
  }
  return {};
}

}  // namespace zelvo::updater
