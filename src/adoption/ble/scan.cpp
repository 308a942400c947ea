/*
 * Runs one filtered scan window on the adapter and turns the adapter's peripheral list into
 * adoption candidates. scan_for_zelvo drives the order: FilteredScan::start, a sleep, stop, then
 * peripherals() and a properties() read per entry. started_own_ carries the decision from start to
 * stop, so a window that leaned on the user's scan ends nothing. The sharing object is asked
 * before the start and again after the stop, because the user's scan can begin in between. Step
 * names are prefixed to errors only in scan_for_zelvo.
 */
#include "adoption/ble/scan.hpp"

#include "adoption/ble/gatt.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/timeout.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::adoption::ble {

namespace pble = platform::ble;
namespace log = platform::log;

// Defined out of line so the class's vtable has one home, this object file.
ScanSharing::~ScanSharing() = default;

// Both pointers come by value: the coroutine frame keeps their objects alive while start_scan is
// suspended, then they move into the window.
asio::awaitable<Result<FilteredScan>> FilteredScan::start(std::shared_ptr<pble::Adapter> adapter,
                                                          std::shared_ptr<ScanSharing> sharing) {
  // A null `sharing` means there is no other owner to ask, so the window starts its own scan.
  if (sharing && sharing->user_scan_running()) co_return FilteredScan(std::move(adapter), std::move(sharing), false);
  pble::ScanFilter filter;
  filter.services.emplace_back(gatt::kService);
  auto started = co_await adapter->start_scan(std::move(filter));
  // No window exists after a failed start, so the caller has nothing to stop.
  if (!started) co_return fail(started.error());
  co_return FilteredScan(std::move(adapter), std::move(sharing), true);
}

asio::awaitable<Status> FilteredScan::stop() {
  if (!started_own_) co_return Status{};
  // Cleared before the suspension, so a second stop returns success without touching the adapter,
  // even if the first one failed.
  started_own_ = false;
  auto stopped = co_await adapter_->stop_scan();
  // If the stop failed, the user's scan is not restarted.
  if (!stopped) co_return stopped;
  // The user started a scan while the window was open; the stop just ended it.
  if (sharing_ && sharing_->user_scan_running()) {
    auto resumed = co_await sharing_->resume_user_scan(adapter_);
    // Only logged, because the window itself has closed: returned as an error, it would make
    // scan_for_zelvo give up its whole list.
    if (!resumed) log::err("scan", "could not resume the user's scan: " + resumed.error());
  }
  co_return Status{};
}

nlohmann::ordered_json to_json(const AdoptionCandidate& candidate) {
  nlohmann::ordered_json out;
  out["peripheral_id"] = candidate.peripheral_id;
  // Both branches are wrapped so the conditional has one type, the value or an explicit null; the
  // key is present either way.
  out["name"] = candidate.name ? nlohmann::ordered_json(*candidate.name) : nlohmann::ordered_json(nullptr);
  out["rssi"] = candidate.rssi ? nlohmann::ordered_json(*candidate.rssi) : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {

std::string some_or_none(const std::optional<std::string>& name) {
  return name ? "Some(\"" + *name + "\")" : "None";
}
// For the log only: -60 becomes Some(-60), an absent value None.
std::string some_or_none(const std::optional<std::int16_t>& rssi) {
  return rssi ? "Some(" + std::to_string(*rssi) + ")" : "None";
}

}  // namespace

asio::awaitable<Result<std::vector<AdoptionCandidate>>> scan_for_zelvo(std::shared_ptr<pble::Adapter> adapter,
                                                                      std::uint64_t timeout_secs,
                                                                      std::shared_ptr<ScanSharing> sharing) {
  const std::string t = std::to_string(timeout_secs);
  log::err("scan", "starting BLE scan (filter=Zelvo svc " + std::string(gatt::kService) + ", timeout=" + t + "s)");
  // `adapter` is copied, not moved, since peripherals() needs it after the window closes.
  auto window = co_await FilteredScan::start(adapter, std::move(sharing));
  if (!window) {
    log::err("scan", "start_scan ERR: " + window.error());
    co_return fail("start_scan: " + window.error());
  }
  log::err("scan", "start_scan ok, waiting " + t + "s for advertisements");
  // Bounded so the wait cannot overflow the clock; nobody waits a century.
  constexpr std::uint64_t kLongest = std::numeric_limits<std::int32_t>::max();
  // The cap is 2147483647 s, about 68 years, or 2.1e18 ns, which fits a signed 64-bit nanosecond
  // count (9.2e18).
  co_await platform::runtime::sleep_for(std::chrono::seconds(std::min(timeout_secs, kLongest)));

  auto stopped = co_await window->stop();
  if (!stopped) {
    log::err("scan", "stop_scan ERR: " + stopped.error());
    co_return fail("stop_scan: " + stopped.error());
  }
  log::err("scan", "stop_scan ok, enumerating peripherals");
  auto listed = co_await adapter->peripherals();
  if (!listed) {
    log::err("scan", "peripherals() ERR: " + listed.error());
    co_return fail("peripherals: " + listed.error());
  }
  log::err("scan", "adapter reports " + std::to_string(listed->size()) + " peripheral(s) total");

  std::vector<AdoptionCandidate> candidates;
  for (const auto& peripheral : *listed) {
    // Null entries are skipped but were counted in the total logged above, so the two logged
    // counts can differ.
    if (!peripheral) continue;
    auto read = co_await peripheral->properties();
    pble::PeripheralProperties props;
    // A failed read and an empty one both leave `props` at its defaults, and the entry stays in
    // the list.
    if (read && *read) props = std::move(**read);
    // Feeds the log line only; it does not filter the candidates.
    const bool advertised = std::ranges::find(props.service_uuids, gatt::kService) != props.service_uuids.end();
    AdoptionCandidate candidate{peripheral->id(), props.advertised_name, props.rssi};
    log::err("scan", "  peripheral id=" + candidate.peripheral_id + " name=" + some_or_none(candidate.name) +
                         " rssi=" + some_or_none(candidate.rssi) + " services=" +
                         std::to_string(props.service_uuids.size()) +
                         " zelvo_svc_advertised=" + (advertised ? "true" : "false"));
    candidates.push_back(std::move(candidate));
  }
  log::err("scan", "returning " + std::to_string(candidates.size()) + " candidate(s)");
  co_return candidates;
}

}  // namespace zelvo::adoption::ble
