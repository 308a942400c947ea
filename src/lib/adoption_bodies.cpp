// The Bluetooth adoption commands: probe, adopt, adoption scan, unlock, reset.

#include "adoption/v3_session/commands.hpp"
#include "adoption/v3_session/reset.hpp"
#include "lib/command_bodies.hpp"

#include <utility>

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::lib::commands {

namespace v3s = adoption::v3_session;

asio::awaitable<Result<Json>> probe_device_auth(std::string peripheral_id, DeviceService service) {
  auto probe = co_await v3s::probe_device_auth(std::move(service), std::move(peripheral_id));
  if (!probe) co_return fail(probe.error());
  co_return v3s::to_json(*probe);
}

asio::awaitable<Result<Json>> adopt_v3(std::string peripheral_id, std::string peer_label, DeviceService service) {
  auto adopted = co_await v3s::adopt_v3(std::move(service), std::move(peripheral_id), std::move(peer_label));
  if (!adopted) co_return fail(adopted.error());
  co_return v3s::to_json(*adopted);
}

asio::awaitable<Result<Json>> adoption_scan(std::optional<std::uint64_t> timeout_secs, DeviceService service) {
  auto found = co_await v3s::adoption_scan(std::move(service), timeout_secs);
  if (!found) co_return fail(found.error());
  Json out = Json::array();
  for (const auto& candidate : *found) out.push_back(adoption::ble::to_json(candidate));
  co_return out;
}

asio::awaitable<Result<Json>> unlock_v3(std::string peripheral_id, DeviceService service) {
  auto outcome = co_await v3s::unlock_v3(std::move(service), std::move(peripheral_id));
  if (!outcome) co_return fail(outcome.error());
  co_return v3s::to_json(*outcome);
}

// An unresolvable data directory only skips the cache clean-up.
asio::awaitable<Result<Json>> adoption_reset_device(std::string peripheral_id, DeviceService ble, AppHandlePtr app) {
  std::optional<std::filesystem::path> data_dir;
  if (app) {
    if (auto dir = app->app_data_dir()) data_dir = std::move(*dir);
  }
  auto reset = co_await v3s::adoption_reset_device(std::move(ble), std::move(peripheral_id), std::move(data_dir));
  if (!reset) co_return fail(reset.error());
  co_return Json(nullptr);
}

}  // namespace zelvo::lib::commands
