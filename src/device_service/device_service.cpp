#include "device_service/device_service.hpp"

#include <mutex>

namespace zelvo::device_service {

struct DeviceService::Shared {
  std::optional<std::filesystem::path> persistence_path;
  mutable std::mutex app_handle_mutex;
  platform::shell::AppHandlePtr app_handle;
};

DeviceService DeviceService::create(std::optional<std::filesystem::path> persistence_path) {
  auto shared = std::make_shared<Shared>();
  shared->persistence_path = std::move(persistence_path);
  return DeviceService(std::move(shared));
}

void DeviceService::set_app_handle(platform::shell::AppHandlePtr handle) {
  std::lock_guard lock(shared_->app_handle_mutex);
  shared_->app_handle = std::move(handle);
}

platform::shell::AppHandlePtr DeviceService::app_handle() const {
  std::lock_guard lock(shared_->app_handle_mutex);
  return shared_->app_handle;
}

const std::optional<std::filesystem::path>& DeviceService::persistence_path() const {
  return shared_->persistence_path;
}

}  // namespace zelvo::device_service
