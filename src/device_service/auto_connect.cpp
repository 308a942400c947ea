#include "device_service/auto_connect.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <iostream>
#include <system_error>

#include "device_service/device_service.hpp"
#include "device_service/rejections.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

void DetachedTaskEnd::operator()(std::exception_ptr error) const {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    std::cerr << "[ble] " << what << " ended abnormally: " << e.what() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "[ble] " << what << " ended abnormally: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "[ble] " << what << " ended abnormally\n";
  }
}

void spawn_auto_connect_tasks(const DeviceService& service, const asio::any_io_executor& executor,
                              std::vector<std::string> device_ids) {
  for (auto& id : device_ids) {
    asio::co_spawn(executor, auto_connect_managed_device(service, std::move(id)), DetachedTaskEnd{"auto-connect"});
  }
}

asio::awaitable<void> auto_connect_managed_device(DeviceService service, std::string device_id) {
  const auto attempt = co_await service.connect_ble_device(device_id);
  // An attempt overtaken by a removal or a newer attempt leaves their state standing.
  if (!attempt && !attempt.error().starts_with(kSuperseded)) {
    // Disconnected again, so that the next rebuild queues it: that is the retry.
    (void)service.with_ble_state([&](BleServiceState& state) {
      if (auto* session = find_session(state, device_id)) {
        session->connection_state = BleConnectionState::disconnected;
      }
    });
  }
}

}  // namespace zelvo::device_service
