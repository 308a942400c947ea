#pragma once

// The filtered scans of the adoption flows and the adoption candidates.
//
// The adapter runs one scan at a time, and the device service may be running
// the user's scan on it. A filtered window opened here must not end that scan:
// while it runs, the window keeps it (it sees the secure controllers too), and a
// user's scan that began during the window is started again once the window's
// stop has ended it.

#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::adoption::ble {

// Whoever else scans on the adapter (the device service, for the user).
class ScanSharing {
 public:
  virtual ~ScanSharing();
  // True while that owner counts its scan as running.
  virtual bool user_scan_running() const = 0;
  // Starts that owner's scan again after a filtered window stopped the adapter.
  virtual asio::awaitable<Status> resume_user_scan(std::shared_ptr<platform::ble::Adapter> adapter) = 0;
};

// One filtered window on the adapter, filter = the secure-protocol service.
class FilteredScan {
 public:
  // Starts the filtered scan, unless the user's scan runs: then nothing is started
  // and that scan is kept. The error is the stack's text, unprefixed.
  static asio::awaitable<Result<FilteredScan>> start(std::shared_ptr<platform::ble::Adapter> adapter,
                                                     std::shared_ptr<ScanSharing> sharing);

  // Stops the scan `start` began (nothing when it kept the user's), then starts
  // the user's scan again if it counts as running by now. The error is the stop's
  // text, unprefixed; a failed restart only leaves a line on standard error.
  asio::awaitable<Status> stop();

  // Whether `start` began a scan of its own.
  bool started_own() const { return started_own_; }

 private:
  FilteredScan(std::shared_ptr<platform::ble::Adapter> adapter, std::shared_ptr<ScanSharing> sharing, bool own)
      : adapter_(std::move(adapter)), sharing_(std::move(sharing)), started_own_(own) {}

  std::shared_ptr<platform::ble::Adapter> adapter_;
  std::shared_ptr<ScanSharing> sharing_;
  bool started_own_ = false;
};

struct AdoptionCandidate {
  std::string peripheral_id;
  std::optional<std::string> name;  // the advertised local name
  std::optional<std::int16_t> rssi;  // dBm

  bool operator==(const AdoptionCandidate&) const = default;
};

// {"peripheral_id", "name", "rssi"} in that order, absent values as null.
nlohmann::ordered_json to_json(const AdoptionCandidate& candidate);

// A filtered window of `timeout_secs` whole seconds, then every peripheral the
// adapter reports (secure service advertised or not, seen before the window or
// during it), with its log lines on standard error. A peripheral whose
// properties cannot be read is listed without name and signal strength.
// "start_scan: {e}", "stop_scan: {e}", "peripherals: {e}".
asio::awaitable<Result<std::vector<AdoptionCandidate>>> scan_for_zelvo(
    std::shared_ptr<platform::ble::Adapter> adapter, std::uint64_t timeout_secs,
    std::shared_ptr<ScanSharing> sharing = nullptr);

}  // namespace zelvo::adoption::ble
