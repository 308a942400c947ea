#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/shell/shell.hpp"

namespace zelvo::device_service {

// The Bluetooth device service: the one state object the shell manages and hands
// to every Bluetooth command. Copies share the same underlying state.
class DeviceService {
 public:
  // Creates the service; `persistence_path` is the managed-device list's file,
  // absent when the data directory could not be resolved.
  static DeviceService create(std::optional<std::filesystem::path> persistence_path);

  // From now on snapshots can be emitted as events.
  void set_app_handle(platform::shell::AppHandlePtr handle);
  platform::shell::AppHandlePtr app_handle() const;

  const std::optional<std::filesystem::path>& persistence_path() const;

 private:
  struct Shared;
  explicit DeviceService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelvo::device_service
