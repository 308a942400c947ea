#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::device_service {

class DeviceService;

// Starts one detached task per queued id, in queue order, each running
// auto_connect_managed_device with its own copy of the service. Returns at once.
void spawn_auto_connect_tasks(const DeviceService& service, const asio::any_io_executor& executor,
                              std::vector<std::string> device_ids);

// One connect attempt for a managed device. A failed attempt leaves the
// device's session disconnected, so the next rebuild queues it again; nothing
// is emitted, logged or retried here.
asio::awaitable<void> auto_connect_managed_device(DeviceService service, std::string device_id);

// Completion of a detached task of the service: a cancelled wait (the runtime
// stopping) is quiet, anything else escaping the task is one stderr line.
struct DetachedTaskEnd {
  std::string_view what;
  void operator()(std::exception_ptr error) const;
};

}  // namespace zelvo::device_service
