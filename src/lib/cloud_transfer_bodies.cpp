// Storage transfers, the catalogues and downloads to disk: the table's typed
// arguments handed to the cloud client, with the dialogs and file writes
// around it.

#include <exception>
#include <filesystem>
#include <utility>

#include "lib/cloud/commands.hpp"
#include "lib/cloud/downloads.hpp"
#include "lib/command_bodies.hpp"
#include "lib/disk_files.hpp"
#include "lib/file_bodies.hpp"
#include "platform/runtime/runtime.hpp"

namespace zelvo::lib::commands {
namespace {

namespace dialogs = platform::dialogs;
namespace fs = std::filesystem;

const dialogs::FileFilter kUploadAudioFilter{"Audio", {"mp3"}};
const dialogs::FileFilter kDownloadAudioFilter{"Audio", {"mp3"}};
const dialogs::FileFilter kFirmwareFilter{"Firmware image", {"bin"}};

constexpr std::string_view kPickTitle = "Select MP3 to upload";
// The one dialog command whose dismissal is an error rather than null.
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kBackgroundFailed = "background task failed";
// Under the user's personal sounds.
constexpr std::string_view kPickedKeyPrefix = "mp3s/";

// The file's bytes, read on the blocking pool so the runtime's workers stay free.
asio::awaitable<Result<Bytes>> read_on_pool(Runtime* runtime, fs::path path) {
  // The job is a named object: a temporary with a destructor inside a
  // co_await expression is mishandled by the compiler in use.
  auto job = [path = std::move(path)] { return read_whole_file(path); };
  std::optional<Result<Bytes>> contents;
  try {
    contents.emplace(co_await runtime->spawn_blocking(std::move(job)));
  } catch (const std::exception&) {
    contents.reset();
  }
  if (!contents) co_return fail(std::string(kBackgroundFailed));
  co_return std::move(*contents);
}

asio::awaitable<Result<Json>> upload_file(Runtime* runtime, fs::path path, std::string s3_key,
                                          std::string access_token) {
  // Nothing is sent before the whole file has been read.
  auto contents = co_await read_on_pool(runtime, std::move(path));
  if (!contents) co_return fail(std::move(contents.error()));
  auto config = cloud::ApiConfig::from_settings();
  auto stored = co_await cloud::upload_to_storage(std::move(s3_key), std::move(*contents), std::move(access_token),
                                                  std::move(config));
  if (!stored) co_return fail(std::move(stored.error()));
  co_return Json(std::move(*stored));
}

// The path chosen in a save dialog, nullopt when dismissed, or why none was shown.
asio::awaitable<dialogs::FileChoice> ask_where_to_save(std::string default_name, dialogs::FileFilter filter) {
  auto shown = file_dialogs();
  if (!shown) co_return fail(std::string(kNoFileDialogs));
  dialogs::SaveFileRequest request;
  request.filters.push_back(std::move(filter));
  request.default_name = std::move(default_name);
  co_return co_await shown->save_file(std::move(request));
}

}  // namespace

asio::awaitable<Result<Json>> cloud_list_library(std::string access_token, std::optional<std::string> item_type) {
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await cloud::cloud_list_library(std::move(access_token), std::move(item_type), std::move(config));
}

asio::awaitable<Result<Json>> cloud_get_download_url(std::string key, std::string access_token) {
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await cloud::cloud_get_download_url(std::move(key), std::move(access_token), std::move(config));
}

asio::awaitable<Result<Json>> cloud_get_upload_url(std::string path, std::string content_type,
                                                   std::string access_token) {
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await cloud::cloud_get_upload_url(std::move(path), std::move(content_type), std::move(access_token),
                                                 std::move(config));
}

asio::awaitable<Result<Json>> cloud_upload_file_from_path(Runtime* runtime, std::string file_path, std::string s3_key,
                                                          std::string access_token) {
  fs::path path(std::move(file_path));
  co_return co_await upload_file(runtime, std::move(path), std::move(s3_key), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_pick_and_upload_mp3(Runtime* runtime, std::string access_token) {
  auto shown = file_dialogs();
  if (!shown) co_return fail(std::string(kNoFileDialogs));
  dialogs::OpenFileRequest request;
  request.title = std::string(kPickTitle);
  request.filters.push_back(kUploadAudioFilter);
  auto chosen = co_await shown->open_file(std::move(request));
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return fail(std::string(kCancelled));
  fs::path path = std::move(**chosen);
  // The name as it stands, extension unchecked; a key must be text, so bytes
  // that are not UTF-8 are replaced.
  std::string key = std::string(kPickedKeyPrefix) + display_path(path.filename());
  co_return co_await upload_file(runtime, std::move(path), std::move(key), std::move(access_token));
}

asio::awaitable<Result<Json>> cloud_get_firmware_latest(std::string variant) {
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await cloud::cloud_get_firmware_latest(std::move(variant), std::move(config));
}

asio::awaitable<Result<Json>> fetch_mp3_list() {
  auto catalogue = cloud::sound_catalogue_config();
  co_return co_await cloud::fetch_mp3_list(std::move(catalogue));
}

// Downloads finish before the dialog opens: a failed download never asks where
// to save, a dismissed dialog drops a finished one. The file is replaced
// through a temporary file beside it, so a failed write never destroys what
// was there.

asio::awaitable<Result<Json>> cloud_download_file_to_disk(std::string download_url, std::string default_name) {
  auto options = cloud::client_defaults();
  auto bytes = co_await cloud::download(std::move(download_url), std::move(options));
  if (!bytes) co_return fail(std::move(bytes.error()));
  auto chosen = co_await ask_where_to_save(std::move(default_name), kDownloadAudioFilter);
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Json(false);
  if (auto written = replace_file(**chosen, *bytes); !written) co_return fail(std::move(written.error()));
  co_return Json(true);
}

asio::awaitable<Result<Json>> cloud_download_firmware_to_disk(std::string download_url, std::string default_name,
                                                              std::optional<std::string> sha256,
                                                              std::optional<std::uint64_t> size) {
  auto options = cloud::client_defaults();
  auto bytes = co_await cloud::download(std::move(download_url), std::move(options));
  if (!bytes) co_return fail(std::move(bytes.error()));
  // An image the catalogue does not vouch for is never offered for saving: it
  // would end up on a controller's SD card.
  if (auto checked = cloud::check_firmware_image(*bytes, sha256, size); !checked) {
    co_return fail(std::move(checked.error()));
  }
  auto chosen = co_await ask_where_to_save(std::move(default_name), kFirmwareFilter);
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Json(nullptr);
  if (auto written = replace_file(**chosen, *bytes); !written) {
    co_return fail("Failed to write firmware file: " + written.error());
  }
  co_return Json(display_path(**chosen));
}

}  // namespace zelvo::lib::commands
