#pragma once

// The connect flow's slot: one connect attempt per device at a time, whoever
// started it (the command or auto-connect).

#include <string>

#include "device_service/device_service.hpp"

namespace zelvo::device_service {

// Owns a slot taken in `connecting_device_ids`; releases it on every way out of
// the attempt, an abandoned attempt included. An unusable state skips the release.
class SlotGuard {
 public:
  SlotGuard(DeviceService service, std::string device_id)
      : service_(std::move(service)), device_id_(std::move(device_id)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

 private:
  DeviceService service_;
  std::string device_id_;
};

}  // namespace zelvo::device_service
