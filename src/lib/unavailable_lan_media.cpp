// mDNS and media-server commands whose bodies are not built into this program yet: each answers
// "{command} is not available in this build". A body that lands elsewhere takes
// its placeholder out of this file.

#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {
namespace {

std::unexpected<std::string> unavailable(std::string_view command) { return fail(not_available(command)); }

}  // namespace

// LAN, media server, USB.
asio::awaitable<Result<Json>> lan_discover(std::optional<std::uint64_t>, std::optional<std::string>) {
  co_return unavailable("lan_discover");
}
asio::awaitable<Result<Json>> media_upload_start(std::string, std::string) {
  co_return unavailable("media_upload_start");
}
Result<Json> media_upload_status() { return unavailable("media_upload_status"); }
Result<Json> media_upload_stop() { return unavailable("media_upload_stop"); }

}  // namespace zelvo::lib::commands
