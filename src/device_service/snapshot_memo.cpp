/*
 * Answers snapshot polls from memory for as long as neither the radio nor the service state has
 * moved. A poll first synchronises the known devices, then checks the state revision under the
 * state lock and takes the cheapest answer that fits: an unchanged notice, the remembered text, or
 * a fresh snapshot encoded after the lock is released. Radio readings are reused in the same
 * manner, keyed by the adapter's change count.
 */
#include "device_service/snapshot_memo.hpp"

#include "models/ble_scan_snapshot.hpp"
#include "platform/json/json.hpp"

namespace zelvo::device_service {

namespace ble = platform::ble;

asio::awaitable<Result<std::shared_ptr<const DiscoverySnapshot>>> read_radio(std::shared_ptr<ble::Adapter> adapter,
                                                                             Guarded<SyncMemo>& memo) {
  // Taken before the collection: a change during it moves the count past this
  // one, so the next reader collects again.
  const auto count = adapter->change_count();
  // Without a count there is no telling whether a reading is stale, so the memo is neither
  // consulted nor filled.
  if (count) {
    auto kept = memo.with("", [&](const SyncMemo& m) {
      return m.reading && m.reading->change_count == *count ? m.reading->discovery : nullptr;
    });
    // Two checks: whether the memo could be read, and whether it held a reading for this count.
    // Failing either costs a fresh collection, not an error.
    if (kept && *kept) co_return std::move(*kept);
  }
  auto collected = co_await collect_known_devices(std::move(adapter));
  if (!collected) co_return fail(std::move(collected.error()));
  auto discovery = std::make_shared<const DiscoverySnapshot>(std::move(*collected));
  if (count) (void)memo.with("", [&](SyncMemo& m) { m.reading = RadioReading{*count, discovery}; });
  co_return discovery;
}

std::string with_revision_member(const std::string& object_text, std::uint64_t revision) {
  // The page encoder's compact text: "{}" or "{" followed by the first member.
  const std::string head = "{\"revision\":" + std::to_string(revision);
  // An empty object has no member to put a comma before. Otherwise the opening brace is cut:
  // {"a":1} at revision 7 becomes {"revision":7,"a":1}.
  if (object_text.size() <= 2) return head + "}";
  return head + "," + object_text.substr(1);
}

std::string unchanged_since(std::uint64_t revision) {
  return "{\"revision\":" + std::to_string(revision) + ",\"unchanged\":true}";
}

asio::awaitable<Result<std::shared_ptr<const std::string>>> DeviceService::ble_scan_snapshot_text(
    std::optional<std::uint64_t> held_revision) const {
  auto synced = co_await sync_known_devices();
  if (!synced) co_return fail(synced.error());

  struct Taken {
    std::uint64_t revision = 0;
    std::optional<SnapshotText> kept;
    std::optional<BleScanSnapshot> snapshot;
  };
  auto taken = with_ble_state([&](const BleServiceState& state) {
    // A Taken with neither text nor snapshot means the caller is up to date.
    if (held_revision && *held_revision == state.revision) return Taken{state.revision, std::nullopt, std::nullopt};
    auto kept = memos().snapshot_text.with("", [&](const std::optional<SnapshotText>& m) {
      return m && m->revision == state.revision ? m : std::nullopt;
    });
    if (kept && *kept) return Taken{state.revision, std::move(*kept), std::nullopt};
    return Taken{state.revision, std::nullopt, snapshot(state)};
  });
  if (!taken) co_return fail(std::move(taken.error()));
  if (!taken->kept && !taken->snapshot) {
    co_return std::make_shared<const std::string>(unchanged_since(taken->revision));
  }
  if (!taken->kept) {
    // Encoded without the state lock; two polls of one revision may both encode it.
    auto text = std::make_shared<const std::string>(platform::json::dump_for_page(models::to_json(*taken->snapshot)));
    SnapshotText made{taken->revision, text,
                      std::make_shared<const std::string>(with_revision_member(*text, taken->revision))};
    (void)memos().snapshot_text.with("", [&](std::optional<SnapshotText>& m) {
      // A slower poll may finish encoding revision 4 after another has stored 5; the older text
      // must not replace it.
      if (!m || m->revision < made.revision) m = made;
    });
    taken->kept = std::move(made);
  }
  co_return held_revision ? taken->kept->revisioned : taken->kept->text;
}

}  // namespace zelvo::device_service
