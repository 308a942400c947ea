/*
 * Opens a BLE link to a peripheral known by its id and offers the lookups used on an open link.
 * open_link runs scan, listing, connection and service discovery in that order, each step needing
 * the one before. require_char then picks a characteristic from those the peripheral holds, and
 * wait_for_notify awaits one characteristic's next value on a shared stream.
 */
#include "adoption/ble/link.hpp"

#include "adoption/ble/gatt.hpp"
#include "adoption/ble/scan.hpp"
#include "platform/runtime/timeout.hpp"

#include <utility>

namespace zelvo::adoption::ble {

namespace pble = platform::ble;
namespace runtime = platform::runtime;

namespace {

// A failed disconnect changes nothing for the caller: the limit's text is the
// failure that matters.
asio::awaitable<void> disconnect_quietly(pble::Peripheral& peripheral) {
  (void)co_await peripheral.disconnect();
}

}  // namespace

std::string notify_timeout_message(std::string_view uuid) {
  return "timeout waiting for notify on " + std::string(uuid);
}

asio::awaitable<Result<Link>> open_link(std::shared_ptr<pble::Adapter> adapter, std::string peripheral_id,
                                        Limits limits, std::shared_ptr<ScanSharing> sharing) {
  if (peripheral_id.empty()) co_return fail("peripheral id is empty");

  auto window = co_await FilteredScan::start(adapter, std::move(sharing));
  if (!window) co_return fail("start_scan: " + window.error());
  // The scan runs for its whole window, even if the peripheral shows up early, and is stopped
  // before the listing and connection.
  co_await runtime::sleep_for(limits.scan_window);
  (void)co_await window->stop();

  auto listed = co_await adapter->peripherals();
  if (!listed) co_return fail("peripherals: " + listed.error());
  std::shared_ptr<pble::Peripheral> peripheral;
  for (auto& p : *listed) {
    // The null test guards against empty entries in the list.
    if (p && p->id() == peripheral_id) {
      peripheral = std::move(p);
      break;
    }
  }
  if (!peripheral) co_return fail("peripheral not found: " + peripheral_id);

  Link link{peripheral, false};
  auto connected = co_await peripheral->is_connected();
  // A failed state query counts as not connected, so a connection is attempted.
  if (!connected || !*connected) {
    link.opened = true;
    auto done = co_await runtime::with_timeout(peripheral->connect(), limits.connect);
    // An empty outer result means the limit ran out, and the unfinished attempt is then dropped
    // with a disconnect. A connect that failed by itself is reported below.
    if (!done) {
      co_await disconnect_quietly(*peripheral);
      co_return fail(std::string(kConnectTimedOut));
    }
    if (!*done) co_return fail("connect: " + done->error());
  }

  auto discovered = co_await runtime::with_timeout(peripheral->discover_services(), limits.discovery);
  if (!discovered) {
    co_await disconnect_quietly(*peripheral);
    co_return fail(std::string(kDiscoveryStalled));
  }
  if (!*discovered) co_return fail("discover_services: " + discovered->error());
  co_return link;
}

asio::awaitable<Result<std::shared_ptr<pble::Peripheral>>> connect_and_discover(
    std::shared_ptr<pble::Adapter> adapter, std::string peripheral_id, Limits limits,
    std::shared_ptr<ScanSharing> sharing) {
  auto link = co_await open_link(std::move(adapter), std::move(peripheral_id), limits, std::move(sharing));
  if (!link) co_return fail(link.error());
  // The opened flag is lost here; callers that need to know whether this call made the connection
  // use open_link.
  co_return std::move(link->peripheral);
}

Result<pble::Characteristic> require_char(const pble::Peripheral& peripheral, std::string_view uuid) {
  for (auto& c : peripheral.characteristics()) {
    // The comparison is exact, so the UUID's letter case must match the platform layer's form.
    if (c.uuid == uuid) return c;
  }
  return fail("characteristic " + std::string(uuid) + " not found");
}

asio::awaitable<Result<Bytes>> wait_for_notify(pble::NotificationStream& stream, Duration timeout,
                                               std::string uuid) {
  // The deadline is fixed once, so other notifications cannot extend the wait: with 5 s allowed
  // and an unrelated value after 3 s, 2 s remain.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return fail(notify_timeout_message(uuid));
    auto next = co_await stream.next_for(deadline - now);
    if (!next) co_return fail(notify_timeout_message(uuid));
    if (!*next) co_return fail(std::string(kStreamClosed));
    // Values from other characteristics are consumed and dropped, so a later wait on this stream
    // will not see them.
    if ((*next)->uuid == uuid) co_return std::move((*next)->value);
  }
}

}  // namespace zelvo::adoption::ble
