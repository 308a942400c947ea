#pragma once

// The connect flow's slot: one connect attempt per device at a time, whoever
// started it (the command or auto-connect).

#include <cstdint>
#include <string>

#include "device_service/device_service.hpp"

namespace zelvo::device_service {

// Owns a slot taken in `connecting_device_ids` by attempt number `attempt`;
// releases it on every way out of the attempt, an abandoned attempt included,
// unless a newer attempt holds it by then (a removal frees the slot, so a newer
// attempt may start while this one still waits on the radio). An unusable
// state skips the release.
class SlotGuard {
 public:
  SlotGuard(DeviceService service, std::string device_id, std::uint64_t attempt)
      : service_(std::move(service)), device_id_(std::move(device_id)), attempt_(attempt) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

 private:
  DeviceService service_;
  std::string device_id_;
  std::uint64_t attempt_;
};

// Whether attempt `attempt` is still the device's latest: neither a removal nor
// a newer attempt came since it began.
bool connect_attempt_is_current(const BleServiceState& state, const std::string& device_id, std::uint64_t attempt);

}  // namespace zelvo::device_service
