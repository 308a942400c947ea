// Cloud transfer, adoption-API and sound commands whose bodies are not built into this program yet: each answers
// "{command} is not available in this build". A body that lands elsewhere takes
// its placeholder out of this file.

#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {
namespace {

// Returns the bare error, which converts to the Result<Json> of the body that returns it. The name
// passed in becomes part of the answer, as in "fetch_mp3_list is not available in this build", so
// it has to match the command's own.
std::unexpected<std::string> unavailable(std::string_view command) { return fail(not_available(command)); }

}  // namespace

// Account and adoption APIs, sound services, downloads.
asio::awaitable<Result<Json>> adoption_get_claim_info(std::string) { co_return unavailable("adoption_get_claim_info"); }
// The parameters are unnamed because none is read, but their types and order still have to match
// the declaration: another list would define a separate overload and leave the declared one
// without a body.
asio::awaitable<Result<Json>> adoption_get_iot_credentials_public(std::string, std::string) {
  co_return unavailable("adoption_get_iot_credentials_public");
}
// The co_return makes this a coroutine, so the error is produced when the caller awaits it, not at
// the call itself.
asio::awaitable<Result<Json>> adoption_post_event(std::string, std::optional<std::string>, std::string) {
  co_return unavailable("adoption_post_event");
}
asio::awaitable<Result<Json>> adoption_redeem_claim(std::string, std::string, std::string) {
  co_return unavailable("adoption_redeem_claim");
}
// All five arguments are strings, so the compiler cannot notice two of them swapped.
asio::awaitable<Result<Json>> adoption_register_device(std::string, std::string, std::string, std::string,
                                                       std::string) {
  co_return unavailable("adoption_register_device");
}
// Fails before anything is written to disk.
asio::awaitable<Result<Json>> cloud_download_file_to_disk(std::string, std::string) {
  co_return unavailable("cloud_download_file_to_disk");
}
asio::awaitable<Result<Json>> cloud_download_firmware_to_disk(std::string, std::string) {
  co_return unavailable("cloud_download_firmware_to_disk");
}
asio::awaitable<Result<Json>> cloud_get_download_url(std::string, std::string) {
  co_return unavailable("cloud_get_download_url");
}
asio::awaitable<Result<Json>> cloud_get_firmware_latest(std::string) {
  co_return unavailable("cloud_get_firmware_latest");
}
asio::awaitable<Result<Json>> cloud_get_upload_url(std::string, std::string, std::string) {
  co_return unavailable("cloud_get_upload_url");
}
asio::awaitable<Result<Json>> cloud_list_library(std::string, std::optional<std::string>) {
  co_return unavailable("cloud_list_library");
}
// No file dialog is shown before the failure.
asio::awaitable<Result<Json>> cloud_pick_and_upload_mp3(std::string) {
  co_return unavailable("cloud_pick_and_upload_mp3");
}
asio::awaitable<Result<Json>> cloud_upload_file_from_path(std::string, std::string, std::string) {
  co_return unavailable("cloud_upload_file_from_path");
}
asio::awaitable<Result<Json>> elevenlabs_generate_sound(AppHandlePtr, std::string, std::optional<float>) {
  co_return unavailable("elevenlabs_generate_sound");
}
// Takes nothing and waits for nothing, yet stays a coroutine so that it is awaited like its
// neighbours.
asio::awaitable<Result<Json>> fetch_mp3_list() { co_return unavailable("fetch_mp3_list"); }

}  // namespace zelvo::lib::commands
