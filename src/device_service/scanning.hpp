#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "device_service/state.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

namespace zelvo::device_service {

class DeviceService;

inline constexpr std::string_view kNoAdapterStartSentence =
    "No system BLE adapter detected. Enable Bluetooth and retry the scan.";
inline constexpr std::string_view kNoAdapterStopSentence =
    "No system BLE adapter detected. There is no active scan to stop.";
inline constexpr std::string_view kNoAdapterSyncSentence =
    "No system BLE adapter detected. Enable Bluetooth to begin scanning.";

// What the system looks like without an adapter: no scan, no transport, no
// sessions or reply buffers or listeners; managed ids, names and migrations stay.
void reset_for_missing_adapter(BleServiceState& state, std::string_view sentence);

// How a scan start ended.
struct ScanStart {
  enum class Kind { started, ignored_already_scanning, no_adapter };
  Kind kind = Kind::started;
  BleScanSnapshot snapshot;
};

// The start flow with its outcome; DeviceService::start_ble_scan answers its snapshot.
asio::awaitable<Result<ScanStart>> start_scan(const DeviceService& service);

// Another flow's filtered scan on the shared adapter (the adoption flows') has
// just stopped the adapter's scan: when the service still counts its own scan as
// running, it is started again with the filter start_scan uses, so the user's
// scan goes on. Answers whether it was started again; flags and counters stay.
asio::awaitable<Result<bool>> resume_user_scan(const DeviceService& service,
                                               std::shared_ptr<platform::ble::Adapter> adapter);

}  // namespace zelvo::device_service
