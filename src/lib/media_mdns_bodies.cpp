// The mDNS discovery and media-server commands: adapters from the table's
// typed arguments to discovery and the media server.

#include <asio/this_coro.hpp>

#include <exception>

#include "lib/command_bodies.hpp"
#include "lib/lan_discovery.hpp"
#include "media_upload/media_server.hpp"
#include "platform/runtime/runtime.hpp"

namespace zelvo::lib::commands {

asio::awaitable<Result<Json>> lan_discover(Runtime* runtime, std::optional<std::uint64_t> timeout_ms,
                                           std::optional<std::string> expect_serial) {
  if (auto announced = simulated_announcements()) {
    Json answer = Json::array();
    for (const auto& device : *announced) answer.push_back(to_json(device));
    co_return answer;
  }
  const std::uint64_t timeout = timeout_ms.value_or(kDefaultDiscoveryTimeoutMs);
  // The browse blocks its thread for the whole time-out. The job is a named
  // local: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto job = [timeout, expect = std::move(expect_serial)] { return discover_blocking(timeout, expect); };
  Result<std::vector<LanDevice>> devices = fail(std::string());
  try {
    devices = co_await runtime->spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string("discovery task panicked: ") + e.what());
  } catch (...) {
    co_return fail(std::string("discovery task panicked: unknown failure"));
  }
  if (!devices) co_return fail(devices.error());
  Json answer = Json::array();
  for (const auto& device : *devices) answer.push_back(to_json(device));
  co_return answer;
}

asio::awaitable<Result<Json>> media_upload_start(std::string path, std::string device_ip) {
  auto started = media_upload::start(co_await asio::this_coro::executor, path, device_ip);
  if (!started) co_return fail(started.error());
  co_return Json(media_upload::to_json(*started));
}

Result<Json> media_upload_status() { return Json(media_upload::to_json(media_upload::status())); }

Result<Json> media_upload_stop() {
  media_upload::stop();
  return Json(nullptr);
}

}  // namespace zelvo::lib::commands
