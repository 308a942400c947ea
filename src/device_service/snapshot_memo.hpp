#pragma once

// What lets the 300 ms snapshot poll cost next to nothing while nothing
// changes: the last collection of the radio with the radio's change count it
// was read at, the state revision a synchronisation last found nothing to do
// at, and the snapshot's JSON text per state revision. For this module's
// sources only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device_service/device_service.hpp"
#include "device_service/guarded.hpp"
#include "device_service/known_devices.hpp"

namespace zelvo::device_service {

struct RadioReading {
  std::uint64_t change_count = 0;  // the adapter's, taken before the collection
  std::shared_ptr<const DiscoverySnapshot> discovery;
};

struct SyncMemo {
  std::optional<RadioReading> reading;
  // A synchronisation with `settled_on` found the state at `settled_revision`
  // as it would have made it: the same inputs again change nothing.
  std::optional<std::uint64_t> settled_revision;
  std::shared_ptr<const DiscoverySnapshot> settled_on;
};

struct SnapshotText {
  std::uint64_t revision = 0;
  std::shared_ptr<const std::string> text;
  // The same object with the revision as its first member, for pollers.
  std::shared_ptr<const std::string> revisioned;
};

// `object_text` (a JSON object's text) with "revision" as its first member.
std::string with_revision_member(const std::string& object_text, std::uint64_t revision);
// What a poller that holds `revision` is answered while the state stays there.
std::string unchanged_since(std::uint64_t revision);

struct DeviceService::Memos {
  Guarded<SyncMemo> sync;
  Guarded<std::optional<SnapshotText>> snapshot_text;
};

// The adapter's peripherals now: the last collection again while the adapter's
// change count has not moved since it was read, otherwise a fresh collection
// (remembered when the adapter keeps a count). Errors are collect_known_devices'.
asio::awaitable<Result<std::shared_ptr<const DiscoverySnapshot>>> read_radio(
    std::shared_ptr<platform::ble::Adapter> adapter, Guarded<SyncMemo>& memo);

}  // namespace zelvo::device_service
