/*
 * Turns the adapter's list of peripherals into the service's session list and keeps managed
 * devices attached to it. A collection reads properties, connection state and discovered
 * characteristics into fresh sessions; a merge then adds what only the shared state knows, such as
 * replies, a pending command and managed status. The reading is asynchronous and leaves the shared
 * state alone, while the merge, the list replacement and the auto-connect queue run inside one
 * state change without waiting. A sync joins the two halves, skips the rebuild when neither input
 * has moved, and starts connection attempts once the state lock is released. The snapshot and list
 * calls sync first and then read the state; the RSSI read asks the radio directly.
 */
#include "device_service/known_devices.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <iostream>

#include "device_service/auto_connect.hpp"
#include "device_service/device_service.hpp"
#include "device_service/persistence.hpp"
#include "device_service/scanning.hpp"
#include "device_service/snapshot_memo.hpp"
#include "platform/log/log.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;

namespace {

// Folds A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters in a
// device name pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// UUIDs are compared as exact text with no case folding, so a reported UUID matches only in the
// lower-case, hyphenated form of the gatt constants.
bool advertises(const ble::PeripheralProperties& properties, std::string_view uuid) {
  return std::ranges::find(properties.service_uuids, uuid) != properties.service_uuids.end() ||
         properties.service_data.contains(std::string(uuid));
}

// The fresh session from properties already read.
asio::awaitable<Result<std::optional<BleDeviceSession>>> session_with_properties(
    std::shared_ptr<ble::Peripheral> peripheral, const ble::PeripheralProperties& properties) {
  // This is the only wait in the function. The services and characteristics below are read without
  // suspending in between, so the readiness flags and the service count belong together.
  auto connected = co_await inspect_connection_state(peripheral);
  if (!connected) co_return fail(connected.error());
  const auto resolved = resolve_characteristics(*peripheral);

  // Only the legacy service is looked for here. A device offering just the secure service
  // therefore ends with service_discovered false and a characteristic count of 0, even when its
  // secure characteristics were resolved.
  bool legacy_found = false;
  std::size_t legacy_count = 0;
  for (const auto& service : peripheral->services()) {
    if (service.uuid == gatt::legacy_service) {
      legacy_found = true;
      legacy_count = service.characteristics.size();
      break;
    }
  }
  auto name = peripheral_name(properties);
  // Not being a candidate is an ordinary result and not an error: the empty optional lets
  // collect_known_devices pass over the peripheral and go on.
  if (!is_zelvo_candidate(properties, name, gatt::legacy_service, legacy_found)) {
    co_return std::optional<BleDeviceSession>();
  }

  BleDeviceSession session;
  session.device_id = peripheral->id();
  session.name = std::move(name);
  // The adapter's answer gives only two states. The third, connecting, comes from the shared
  // state, through schedule_auto_connects or the merge.
  session.connection_state = *connected ? BleConnectionState::connected : BleConnectionState::disconnected;
  session.service_discovered = legacy_found;
  session.characteristic_count = static_cast<std::uint32_t>(legacy_count);
  session.command_characteristic_ready = resolved.command_characteristic.has_value();
  session.data_characteristic_ready = resolved.data_characteristic.has_value();
  session.status_characteristic_ready = resolved.status_characteristic.has_value();
  session.v1_command_characteristic_ready = resolved.v1_command_characteristic.has_value();
  session.v1_event_characteristic_ready = resolved.v1_event_characteristic.has_value();
  if (properties.rssi) session.last_seen_rssi = *properties.rssi;
  // Taken from the advertisement, not from the discovered characteristics. The merge does not
  // carry it over, so it follows the latest properties read.
  session.is_adoption_protocol = advertises(properties, gatt::secure_service);
  co_return std::optional<BleDeviceSession>(std::move(session));
}

}  // namespace

ResolvedCharacteristics resolve_characteristics(const ble::Peripheral& peripheral) {
  ResolvedCharacteristics out;
  for (const auto& c : peripheral.characteristics()) {
    if (c.uuid == gatt::legacy_command) {
      out.command_characteristic = c;
    } else if (c.uuid == gatt::legacy_data) {
      out.data_characteristic = c;
    } else if (c.uuid == gatt::legacy_status) {
      out.status_characteristic = c;
    } else if (c.uuid == gatt::secure_command) {
      out.v1_command_characteristic = c;
    } else if (c.uuid == gatt::secure_event) {
      out.v1_event_characteristic = c;
    }
  }
  return out;
}

// The counts cover the whole collection, but only the first three candidates are named. With 7
// peripherals and 4 candidates labelled A, B, C and D, the text says 7 seen and 4 candidates, then
// "Candidates: A, B, C."
std::string DiscoverySnapshot::scanning_summary() const {
  std::string candidates;
  if (candidate_sessions.empty()) {
    candidates = "No Zelvo candidates identified yet.";
  } else {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < candidate_sessions.size() && i < 3; ++i)
      labels.push_back(candidate_sessions[i].label());
    candidates = "Candidates: " + join(labels) + ".";
  }
  std::string names;
  if (!sample_names.empty()) {
    names = "Sample names: " + join(sample_names) + ".";
  } else if (peripheral_count > 0) {
    // Reached when peripherals were listed but none gave a name, either because they had no
    // properties yet or because both name fields were absent.
    names = "Nearby peripherals have not reported any names yet.";
  } else {
    names = "No BLE peripherals have been reported yet.";
  }
  return "Scanning: " + std::to_string(peripheral_count) + " BLE peripheral(s) seen, " +
         std::to_string(candidate_sessions.size()) + " Zelvo candidate(s). " + candidates + " " + names;
}

// Presence decides, not content: a reported name that is present but empty still wins over the
// advertised one.
std::optional<std::string> peripheral_name(const ble::PeripheralProperties& properties) {
  return properties.name ? properties.name : properties.advertised_name;
}

bool is_zelvo_candidate(const ble::PeripheralProperties& properties, const std::optional<std::string>& name,
                        std::string_view legacy_service_uuid, bool legacy_service_discovered) {
  // A discovered service settles the matter before the advertisement is looked at, so a device
  // whose properties carry neither UUID nor name still stays in the list.
  if (legacy_service_discovered) return true;
  if (advertises(properties, legacy_service_uuid) || advertises(properties, gatt::secure_service)) return true;
  // The name alone is enough, anywhere in the text: "My ZELVO-12" is lowered to "my zelvo-12" and
  // matches.
  return name && ascii_lower(*name).find("zelvo") != std::string::npos;
}

bool is_stale_connection_error(std::string_view error) {
  return ascii_lower(error).find("channel closed") != std::string::npos;
}

asio::awaitable<Result<bool>> inspect_connection_state(std::shared_ptr<ble::Peripheral> peripheral) {
  auto connected = co_await peripheral->is_connected();
  if (connected) co_return *connected;
  // Answering false instead of failing matters to collect_known_devices, which gives up the whole
  // collection on the first error: one link that has just closed would otherwise hide the other
  // devices.
  if (is_stale_connection_error(connected.error())) co_return false;
  co_return fail("Unable to inspect peripheral connection state: " + connected.error());
}

asio::awaitable<Result<std::optional<BleDeviceSession>>> session_from_peripheral(
    std::shared_ptr<ble::Peripheral> peripheral) {
  auto properties = co_await peripheral->properties();
  if (!properties) co_return fail("Unable to read peripheral properties: " + properties.error());
  if (!*properties) co_return std::optional<BleDeviceSession>();
  // The properties are passed by reference into another coroutine. That holds because they live in
  // this coroutine's frame, which stays suspended here until the inner one has finished.
  co_return co_await session_with_properties(std::move(peripheral), **properties);
}

// One failed read fails the whole collection. A partial list must not be returned, because
// replace_with_discovered_devices treats a session missing from it as gone and ends its command.
asio::awaitable<Result<DiscoverySnapshot>> collect_known_devices(std::shared_ptr<ble::Adapter> adapter) {
  auto peripherals = co_await adapter->peripherals();
  if (!peripherals) co_return fail("Unable to read discovered BLE peripherals: " + peripherals.error());
  DiscoverySnapshot out;
  out.peripheral_count = peripherals->size();
  for (const auto& peripheral : *peripherals) {
    // Recorded before the properties are read, so a peripheral without properties still counts as
    // reported. The merge relies on this to refuse moving managed status away from an id that is
    // still present.
    out.peripheral_ids.insert(peripheral->id());
    auto properties = co_await peripheral->properties();
    if (!properties) co_return fail("Unable to read peripheral properties: " + properties.error());
    if (!*properties) continue;
    // Names are sampled from peripherals of any kind, before the candidate test, so the summary
    // can show what is nearby even when no candidate was found.
    if (auto name = peripheral_name(**properties);
        name && out.sample_names.size() < 5 && std::ranges::find(out.sample_names, *name) == out.sample_names.end()) {
      out.sample_names.push_back(*name);
    }
    auto session = co_await session_with_properties(peripheral, **properties);
    if (!session) co_return fail(session.error());
    if (*session) out.candidate_sessions.push_back(std::move(**session));
  }
  co_return out;
}

// A null pointer inside a successful result means the id is not listed; an error means the listing
// itself failed. Callers have to test both before using the peripheral.
asio::awaitable<Result<std::shared_ptr<ble::Peripheral>>> find_peripheral_by_id(std::shared_ptr<ble::Adapter> adapter,
                                                                                std::string device_id) {
  auto peripherals = co_await adapter->peripherals();
  if (!peripherals) co_return fail("Unable to enumerate discovered peripherals: " + peripherals.error());
  for (const auto& peripheral : *peripherals) {
    if (peripheral->id() == device_id) co_return peripheral;
  }
  co_return std::shared_ptr<ble::Peripheral>();
}

BleDeviceSession merge_session_from_existing(BleServiceState& state, BleDeviceSession fresh,
                                             const std::unordered_set<std::string>* reported_ids,
                                             std::optional<std::string>& persistence_error) {
  // Points into state.sessions and is read again for the name after a command may have been ended,
  // so nothing in between may add to, remove from or replace that list.
  const BleDeviceSession* existing = find_session(state, fresh.device_id);
  if (existing) {
    fresh.status = existing->status;
    // While an attempt is under way the adapter still reports the device as disconnected. Without
    // this, a sync in the middle would undo the connecting mark set by schedule_auto_connects.
    if (existing->connection_state == BleConnectionState::connecting &&
        fresh.connection_state == BleConnectionState::disconnected) {
      fresh.connection_state = BleConnectionState::connecting;
    }
    fresh.last_response_command = existing->last_response_command;
    fresh.last_response_payload = existing->last_response_payload;
    fresh.early_data_payload = existing->early_data_payload;
    fresh.early_ok = existing->early_ok;
    fresh.protocol_format = existing->protocol_format;
    // Secure readiness is kept once seen, even if this collection lists no such characteristic.
    // The three legacy flags are not carried over and stand as just read.
    fresh.v1_command_characteristic_ready =
        fresh.v1_command_characteristic_ready || existing->v1_command_characteristic_ready;
    fresh.v1_event_characteristic_ready =
        fresh.v1_event_characteristic_ready || existing->v1_event_characteristic_ready;
    if (fresh.connection_state == BleConnectionState::connected) {
      fresh.pending_command = existing->pending_command;
      fresh.buffered_response_kind = existing->buffered_response_kind;
      const bool legacy_ready = fresh.data_characteristic_ready && fresh.status_characteristic_ready;
      const bool secure_ready = fresh.v1_command_characteristic_ready && fresh.v1_event_characteristic_ready;
      // A subscription survives only with a complete pair to use it on. If it was subscribed
      // before, but now only the legacy data characteristic is ready and the secure pair is not,
      // the flag becomes false.
      fresh.notifications_subscribed = existing->notifications_subscribed && (legacy_ready || secure_ready);
    } else {
      // Covers connecting as well as disconnected. The command is copied into the fresh session
      // first, because end_pending_command works on that session and the text names the command.
      fresh.pending_command = existing->pending_command;
      if (fresh.pending_command) {
        end_pending_command(state, fresh, false, EndCause::link,
                            fresh.label() + " disconnected before " + *fresh.pending_command + " was answered.");
      }
      fresh.early_data_payload.reset();
      fresh.early_ok = false;
      fresh.notifications_subscribed = false;
    }
  }

  if (state.managed_device_ids.contains(fresh.device_id)) {
    fresh.status = BleDeviceStatus::managed;
    // A managed device keeps the name it was known by.
    if (existing && existing->name) fresh.name = existing->name;
    return fresh;
  }
  // Without the list of reported ids there is no telling whether the old id has really gone, so
  // managed status stays where it is.
  if (!fresh.name || reported_ids == nullptr) return fresh;
  // An id that was migrated away can never take the status back. It also keeps a migration's
  // target from being a key of the map, so the entries cannot form a loop.
  if (state.device_id_migrations.contains(fresh.device_id)) return fresh;
  auto known = state.managed_device_names.find(*fresh.name);
  if (known == state.managed_device_names.end()) return fresh;
  // A copy is needed: known->second is overwritten below, while the old id is still used to
  // rewrite the migration map.
  const std::string old_id = known->second;
  if (!state.managed_device_ids.contains(old_id) || reported_ids->contains(old_id)) return fresh;

  platform::log::out("merge", "Device '" + *fresh.name + "' reappeared with new ID " + fresh.device_id + " (was " +
                                  old_id + "). Migrating managed status.");
  state.managed_device_ids.erase(old_id);
  state.managed_device_ids.insert(fresh.device_id);
  known->second = fresh.device_id;
  fresh.status = BleDeviceStatus::managed;
  // Earlier entries are redirected so that one lookup reaches the current id. With A to B recorded
  // and B now becoming C, A is changed to C and then B to C is added.
  for (auto& [from, to] : state.device_id_migrations) {
    if (to == old_id) to = fresh.device_id;
  }
  state.device_id_migrations[old_id] = fresh.device_id;
  if (auto written = persist_managed_device_ids(state); !written) {
    state.last_event += persistence_warning(written.error());
    // Handed back separately because sync_known_devices overwrites the last event after the merge
    // and has to append the warning again. The migration in memory stands even when the write
    // failed.
    persistence_error = written.error();
  }
  return fresh;
}

std::optional<std::string> replace_with_discovered_devices(BleServiceState& state, const DiscoverySnapshot& discovery) {
  std::optional<std::string> persistence_error;
  std::vector<BleDeviceSession> merged;
  merged.reserve(discovery.candidate_sessions.size());
  // The merging must finish before state.sessions is replaced, since each merge looks up its
  // previous session there. If several writes fail, the last error is the one kept.
  for (const auto& fresh : discovery.candidate_sessions) {
    merged.push_back(merge_session_from_existing(state, fresh, &discovery.peripheral_ids, persistence_error));
  }
  // Removes ids migrated in an earlier pass that the adapter still reports. A migration made in
  // this pass cannot match a candidate, because it requires the old id to be absent from the
  // reported ids.
  std::erase_if(merged, [&](const auto& s) { return state.device_id_migrations.contains(s.device_id); });
  // Sessions about to disappear have their commands ended here, while they still exist; after the
  // move below nothing would be left to report the end on.
  for (auto& old : state.sessions) {
    const bool listed = std::ranges::any_of(merged, [&](const auto& s) { return s.device_id == old.device_id; });
    if (listed) continue;
    const auto moved = state.device_id_migrations.find(old.device_id);
    end_dropped_session(state, old,
                        moved != state.device_id_migrations.end()
                            ? old.label() + " moved to the new id " + moved->second + " before its command was answered."
                            : old.label() + " is no longer listed by the Bluetooth adapter; its command was not answered.");
  }
  state.sessions = std::move(merged);
  return persistence_error;
}

std::vector<std::string> schedule_auto_connects(BleServiceState& state) {
  std::vector<std::string> queue;
  if (state.managed_device_ids.empty()) return queue;
  for (const auto& session : state.sessions) {
    if (state.managed_device_ids.contains(session.device_id) &&
        session.connection_state == BleConnectionState::disconnected &&
        !state.connecting_device_ids.contains(session.device_id)) {
      queue.push_back(session.device_id);
    }
  }
  // Marking them in the same state change that builds the queue keeps another sync from queueing
  // the same devices before their tasks have started. The lookup cannot come back null, since the
  // ids were just taken from this list.
  for (const auto& id : queue) find_session(state, id)->connection_state = BleConnectionState::connecting;
  return queue;
}

std::string auto_connect_suffix(std::size_t queued) {
  if (queued == 0) return {};
  return " Auto-connect queued for " + std::to_string(queued) + " managed device(s).";
}

// --- DeviceService flows

asio::awaitable<Status> DeviceService::sync_known_devices() const {
  auto adapter = co_await primary_adapter();
  if (!adapter) co_return fail(adapter.error());
  // Having no adapter is a state to show, not a failure: the state is reset and the sync succeeds,
  // so callers still get a snapshot.
  if (!*adapter) {
    auto reset =
        with_ble_state([](BleServiceState& state) { reset_for_missing_adapter(state, kNoAdapterSyncSentence); });
    if (!reset) co_return fail(reset.error());
    co_return Status{};
  }
  auto discovery = co_await read_radio(*adapter, memos().sync);
  if (!discovery) {
    // A lost adapter fails every read of the handle kept for it: the service
    // then looks as it does without one (what was pending ends as a dropped
    // link) instead of failing every poll, and finds the adapter once it is back.
    auto lost = co_await forget_lost_adapter(*adapter);
    // If the check itself fails, or the adapter is still there, the original read error is
    // reported and the state is left as it was.
    if (!lost || !*lost) co_return fail(discovery.error());
    auto reset =
        with_ble_state([](BleServiceState& state) { reset_for_missing_adapter(state, kNoAdapterSyncSentence); });
    if (!reset) co_return fail(reset.error());
    co_return Status{};
  }

  // The rebuild is a function of the state and the collection alone: once it
  // has left a state as it found it, the same state with the same collection
  // needs no rebuild (and queues nothing) until either moves.
  auto settled = memos().sync.with("", [&](const SyncMemo& m) {
    // A remembered revision counts only for the collection it was noted with. No value, or a memo
    // that cannot be read, simply leads to a full rebuild.
    return m.settled_on == *discovery ? m.settled_revision : std::nullopt;
  });
  struct Outcome {
    std::vector<std::string> queue;
    bool changed = true;
    std::uint64_t revision = 0;
  };
  auto outcome = state_guard().with(kStateUnavailable, [&](BleServiceState& state) {
    // Compared again under the state lock, so a change made after the memo was read shows up as a
    // different revision and forces the rebuild.
    if (settled && *settled == state.revision) return Outcome{{}, false, state.revision};
    const auto previous_sessions = state.sessions;
    const auto previous_event = state.last_event;
    const bool previous_ready = state.transport_ready;
    const auto previous_migrations = state.device_id_migrations.size();

    const auto summary = (*discovery)->scanning_summary();
    state.transport_ready = true;
    // The list has to be replaced before the queue is built, because schedule_auto_connects goes
    // by the connection states of the merged sessions.
    auto write_failure = replace_with_discovered_devices(state, **discovery);
    auto queued = schedule_auto_connects(state);
    // Each branch replaces the last event as a whole, so the auto-connect suffix and the write
    // warning can only be appended afterwards.
    if (state.is_scanning) {
      state.last_event = summary;
    } else if (!state.sessions.empty()) {
      state.last_event = "System BLE adapter detected. " + std::to_string(state.sessions.size()) +
                         " Zelvo device(s) currently cached.";
    } else {
      state.last_event = "System BLE adapter detected. Ready to scan for Zelvo devices.";
    }
    state.last_event += auto_connect_suffix(queued.size());
    if (write_failure) state.last_event += persistence_warning(*write_failure);

    // A migration always grows the migration map; everything else the rebuild
    // writes is compared.
    const bool changed = !queued.empty() || state.transport_ready != previous_ready ||
                         state.device_id_migrations.size() != previous_migrations ||
                         state.last_event != previous_event || state.sessions != previous_sessions;
    // Raised only for a real difference, since the revision is what the settled check compares. A
    // queued attempt counts as a change, so a pass that queues something is not noted as settled.
    if (changed) ++state.revision;
    return Outcome{std::move(queued), changed, state.revision};
  });
  if (!outcome) co_return fail(outcome.error());
  if (!outcome->changed) {
    (void)memos().sync.with("", [&](SyncMemo& m) {
      // Uses the revision seen under the lock, not a new reading. For example, a pass that moves
      // revision 7 to 8 notes nothing, the next one finds no difference and notes 8, and a third
      // with the same collection skips the rebuild.
      m.settled_revision = outcome->revision;
      m.settled_on = *discovery;
    });
  }
  // Started after the state lock is released; by now the queued sessions are already marked
  // connecting.
  spawn_auto_connect_tasks(*this, co_await asio::this_coro::executor, std::move(outcome->queue));
  co_return Status{};
}

asio::awaitable<Result<BleScanSnapshot>> DeviceService::ble_scan_snapshot() const {
  auto synced = co_await sync_known_devices();
  if (!synced) co_return fail(synced.error());
  // The snapshot is taken in a separate step after the sync, so it may include changes other tasks
  // made in between.
  co_return with_ble_state([](const BleServiceState& state) { return snapshot(state); });
}

asio::awaitable<Result<std::vector<BleDeviceSession>>> DeviceService::list_known_devices() const {
  auto synced = co_await sync_known_devices();
  if (!synced) co_return fail(synced.error());
  co_return with_ble_state([](const BleServiceState& state) { return projected_sessions(state); });
}

// Bypasses the session list and leaves the state unchanged. Unlike in a sync, a missing adapter is
// an error here, because there is no value to answer with.
asio::awaitable<Result<std::int16_t>> DeviceService::read_device_rssi(std::string peripheral_id) const {
  auto adapter = co_await get_adapter();
  if (!adapter) co_return fail(adapter.error());
  if (!*adapter) co_return fail("No BLE adapter available.");
  auto peripherals = co_await (*adapter)->peripherals();
  if (!peripherals) co_return fail("Failed to list peripherals: " + peripherals.error());
  // The iterator points into the local peripheral list, which stays in this coroutine's frame
  // across the RSSI wait below.
  auto found = std::ranges::find_if(*peripherals, [&](const auto& p) { return p->id() == peripheral_id; });
  if (found == peripherals->end()) co_return fail("Peripheral not found: " + peripheral_id);
  auto rssi = co_await (*found)->read_rssi();
  if (!rssi) co_return fail("read RSSI failed: " + rssi.error());
  co_return *rssi;
}

}  // namespace zelvo::device_service
