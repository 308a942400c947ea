// Unpacks any bytes as an update package into an empty directory, then reads
// what came out as an installed copy. Whatever the archive holds, nothing is
// written outside that directory, and nothing inside it is anything but a
// directory or a regular file.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/common/bytes.hpp"
#include "updater/package.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

// A scratch directory for the run, removed at its end.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zelvo-fuzz-package.XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    root = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = scratch().root;
  const fs::path dir = root / "unpacked";
  std::error_code ec;
  fs::remove_all(dir, ec);
  check(fs::create_directory(dir, ec));

  const auto unpacked = zelvo::updater::unpack_package(zelvo::ByteView(data, size), dir);
  if (!unpacked) check(!unpacked.error().empty());

  // Nothing beside the directory, and only directories and files within it.
  for (const auto& entry : fs::directory_iterator(root)) check(entry.path() == dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto status = entry.symlink_status();
    check(fs::is_directory(status) || fs::is_regular_file(status));
  }

  if (unpacked) {
    (void)zelvo::updater::check_unpacked(dir, "1.0.0");
    (void)zelvo::updater::read_manifest(dir);
  }
  fs::remove_all(dir, ec);
  return 0;
}
