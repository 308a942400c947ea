#include "lan_client/status_counters.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "lan_client/number_files.hpp"
#include "platform/files/replace_file.hpp"

namespace zelvo::lan_client {
namespace {

namespace fs = std::filesystem;

Result<std::string> file_name(std::string_view device_id, const Key& key) {
  return internal::file_name_for("zelvo lan status counter", {as_bytes(device_id), ByteView(key.data(), key.size())});
}

}  // namespace

StatusCounters::StatusCounters(fs::path dir) : dir_(std::move(dir)) {}

Result<std::optional<std::uint64_t>> StatusCounters::load(std::string_view device_id, const Key& key) const {
  auto name = file_name(device_id, key);
  if (!name) return fail(std::move(name.error()));
  return internal::read_number_file(dir_ / *name);
}

Status StatusCounters::save(std::string_view device_id, const Key& key, std::uint64_t counter) const {
  auto name = file_name(device_id, key);
  if (!name) return fail(std::move(name.error()));
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fail("cannot make " + dir_.string() + ": " + ec.message());
  ::chmod(dir_.c_str(), 0700);
  const std::string text = std::to_string(counter) + "\n";
  return platform::files::replace_file(dir_ / *name, as_bytes(text), {.mode = 0600});
}

}  // namespace zelvo::lan_client
