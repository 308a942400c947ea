#include "device_service/send_command.hpp"

#include <asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "device_service/known_devices.hpp"
#include "device_service/legacy_notifications.hpp"
#include "device_service/legacy_upload.hpp"
#include "device_service/link.hpp"
#include "device_service/listener.hpp"
#include "device_service/quiet.hpp"
#include "device_service/rejections.hpp"
#include "device_service/secure_requests.hpp"
#include "device_service/secure_write.hpp"
#include "device_service/staged_uploads.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/timeout.hpp"
#include "v1_transport/command_text.hpp"
#include "v1_transport/log_preview.hpp"
#include "v1_transport/routing.hpp"
#include "v1_transport/write_type.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace runtime = platform::runtime;
using v1_transport::PreparedCommand;

namespace {

constexpr std::uint8_t kCommandAssociatedData = 0x04;

struct Link {
  std::string id;
  std::shared_ptr<ble::Peripheral> peripheral;
  PreparedLink prepared;
};

// DMX real-time frames are fire-and-forget, but a frame that could not be
// sealed or written was not sent, and the caller hears so.
asio::awaitable<Result<BleScanSnapshot>> send_dmx(const DeviceService& service, const PreparedCommand& command,
                                                  const Link& link, Bytes frame) {
  const std::string length = std::to_string(frame.size());
  auto written = co_await seal_and_write(service, link.peripheral, *link.prepared.characteristics.v1_command_characteristic,
                                         link.id, kCommandAssociatedData, std::move(frame),
                                         ble::WriteType::without_response);
  if (!written) {
    using Kind = SecureWriteError::Kind;
    switch (written.error().kind) {
      case Kind::unavailable:
        co_return fail(written.error().text);
      case Kind::no_channel:
        co_return fail(rejection(kNoSecureSession, channel_lost_message(command.name, link.id)));
      case Kind::seal:
        co_return fail("could not seal " + command.name + ": " + written.error().text);
      case Kind::write:
        co_return fail(rejection(kLinkDown, "Unable to send v1 " + command.name + " command (" + length +
                                                " byte frame): " + written.error().text));
    }
  }
  // Nothing answers a real-time frame: handed to the radio is its whole end,
  // and a caller waiting for the command's end must not wait for an answer.
  auto numbered = service.with_ble_state([&](BleServiceState& state) {
    const std::uint64_t seq = next_command_seq(state);
    record_end(state, link.id, seq, command.name, true, EndCause::sent);
    return seq;
  });
  if (!numbered) co_return fail(numbered.error());
  if (auto synced = co_await service.sync_known_devices(); !synced) co_return fail(synced.error());
  co_return service.with_ble_state([&](const BleServiceState& state) {
    auto answer = snapshot(state);
    answer.sent = SentCommand{*numbered, command.name};
    return answer;
  });
}

BleScanSnapshot answered(const BleServiceState& state, std::uint64_t seq, const std::string& name) {
  auto answer = snapshot(state);
  answer.sent = SentCommand{seq, name};
  return answer;
}

// The session after a legacy write: replies that overtook the write complete
// the command at once, otherwise it waits for its reply.
BleScanSnapshot legacy_bookkeeping(BleServiceState& state, const PreparedCommand& command, const std::string& id,
                                   std::uint64_t seq, std::optional<BleDeviceSession> fresh, bool subscribed,
                                   const std::string& sent) {
  state.transport_ready = true;
  state.response_buffers.erase(id);
  state.legacy_sends_in_flight.erase(id);
  // A MessagePack reply that overtook the write is this command's own (the
  // buffer was emptied before the write): its bytes stay for the status that
  // decodes them, rather than the marker standing in for the reply.
  const auto* stored = find_session(state, id);
  const bool early_msgpack = stored && stored->early_data_payload == kEarlyMsgpackMarker &&
                             state.msgpack_buffers.contains(id);
  if (!early_msgpack) state.msgpack_buffers.erase(id);
  const bool early_error = std::exchange(command_ledger(state, id).early_error, false);
  const std::string& name = command.name;
  if (!fresh) {
    state.last_event = name + " command sent " + sent + ", but the device session could not be refreshed afterwards.";
    // Nothing is left to take its answer: it ends here rather than never.
    record_end(state, id, seq, name, false, EndCause::link, state.last_event);
    return answered(state, seq, name);
  }
  std::optional<std::string> persistence_error;
  auto merged = merge_session_from_existing(state, std::move(*fresh), nullptr, persistence_error);
  merged.notifications_subscribed = subscribed;
  // The device keeps one pending command: the one still waiting gets no answer now.
  if (merged.pending_command) {
    end_pending_command(state, merged, false, EndCause::replaced,
                        *merged.pending_command + " was given up unanswered: " + name + " was sent to " +
                            merged.label() + " before it ended.");
  }
  auto early_data = std::exchange(merged.early_data_payload, std::nullopt);
  const bool early_ok = std::exchange(merged.early_ok, false);
  merged.last_response_command.reset();
  merged.last_response_payload.reset();
  const bool chunked = command_expects_chunked_data(name);
  const bool data = command_expects_data_response(name);
  if (early_msgpack) early_data.reset();
  if (early_error) {
    // The controller refused it before the write was through.
    merged.buffered_response_kind.reset();
    if (early_msgpack) state.msgpack_buffers.erase(id);
    record_end(state, id, seq, name, false, EndCause::device,
               merged.label() + " reported an error while handling " + name + ".");
    platform::log::out("race", "Consumed early ERROR for " + name);
  } else if (early_data && chunked && !early_ok && !early_data_complete(state, id, *early_data)) {
    // Only the first part of the reply overtook the write: the rest is still
    // on its way and completes it, as the status word does.
    continue_reply_from_early_data(state, id, std::move(*early_data));
    set_pending(state, merged, seq, name);
    merged.buffered_response_kind = name;
    platform::log::out("race", "Early data begins the reply to " + name + "; waiting for the rest");
  } else if (early_data && !platform::encoding::is_valid_utf8(std::string_view(*early_data))) {
    // Read as text only when it is UTF-8 whole, as a reply after the write is.
    merged.buffered_response_kind.reset();
    record_reply(state, merged, name, std::string(), seq);
    record_end(state, id, seq, name, false, EndCause::unreadable,
               "Completed " + name + " response from " + merged.label() +
                   " with an empty payload: its text is not valid UTF-8.");
    if (!early_ok) state.legacy_status_owed.insert(id);
  } else if (early_data) {
    merged.buffered_response_kind.reset();
    record_reply(state, merged, name, std::string(v1_transport::trim_white_space(*early_data)), seq);
    record_end(state, id, seq, name, true, EndCause::device);
    if (!early_ok) state.legacy_status_owed.insert(id);
    platform::log::out("race", "Consumed early_data_payload for " + name);
  } else if (early_ok && !data) {
    // A status alone is no reply, as when it comes after the write: naming it
    // the reply would let a given-up read's late answer pass for this one.
    merged.buffered_response_kind.reset();
    record_end(state, id, seq, name, true, EndCause::device);
    platform::log::out("race", "Consumed early_ok for " + name);
  } else {
    set_pending(state, merged, seq, name);
    // Its status came already: the data that completes it owes none.
    command_ledger(state, id).pending_status_seen = early_ok;
    merged.buffered_response_kind = early_msgpack ? std::optional<std::string>(name) : std::nullopt;
  }
  if (auto format = v1_transport::protocol_format_after(name, command.text)) {
    merged.protocol_format = std::string(*format);
  }
  const std::string label = merged.name.value_or(id);
  if (auto* existing = find_session(state, id)) {
    *existing = std::move(merged);
  } else {
    state.sessions.push_back(std::move(merged));
  }
  if (early_msgpack && early_ok && !early_error) {
    // Its status came early too: the reply is complete now.
    apply_status_notification(state, id, "OK");
    return answered(state, seq, name);
  }
  if (early_error) {
    state.last_event = label + " reported an error while handling " + name + ".";
    return answered(state, seq, name);
  }
  const std::string waiting = chunked ? "Waiting for chunked data notifications."
                              : data  ? "Waiting for data notifications."
                                      : "Waiting for acknowledgement status.";
  state.last_event = name + " sent to " + label + " " + sent + ". " + waiting;
  return answered(state, seq, name);
}

// The legacy command about to be written, and its place among the device's
// writes: a quick write numbered before it is answered before it.
void mark_written_next(BleServiceState& state, const std::string& id, std::uint64_t place) {
  state.legacy_command_numbers[id] = place;
  state.legacy_sends_in_flight.insert(id);
}

asio::awaitable<Result<BleScanSnapshot>> send_legacy(const DeviceService& service, const PreparedCommand& command,
                                                     const Link& link, bool without_response) {
  const std::string& id = link.id;
  const std::string& name = command.name;
  const auto& characteristic = *link.prepared.characteristics.command_characteristic;
  const std::string n = std::to_string(command.byte_count);
  const std::string wt(v1_transport::write_type_text(without_response));

  // SET_WIFI carries the WiFi password: never in the clear to a controller
  // that could have taken it sealed.
  const auto& chars = link.prepared.characteristics;
  if (v1_transport::carries_secret(name) && (chars.v1_event_characteristic || chars.v1_command_characteristic)) {
    auto refusal = co_await secret_refusal(service, link.peripheral, id, name);
    if (!refusal) co_return fail(refusal.error());
    if (*refusal) co_return fail(rejection(kRefused, **refusal));
  }

  platform::log::out("ble-send", "\u2192 " + name + " to " + id + " (" + n + " bytes, " + wt + ") | " +
                                     v1_transport::legacy_send_preview(name, command.text));
  struct Announced {
    std::uint64_t seq = 0;
    bool quiet_owed = false;
  };
  auto announced = service.with_ble_state([&](BleServiceState& state) {
    Announced out{next_command_seq(state), false};
    state.transport_ready = true;
    state.last_event = "Sending " + name + " to " + id + " (" + n + " byte(s), " + wt + " write).";
    if (auto* session = find_session(state, id)) {
      // Given up here, before the write: whatever the controller sends from
      // now on belongs to this command, not to the one it replaces.
      if (session->pending_command) {
        end_pending_command(state, *session, false, EndCause::replaced,
                            *session->pending_command + " was given up unanswered: " + name + " was sent to " +
                                session->label() + " before it ended.");
      }
      if (session->early_data_payload || session->early_ok || command_ledger(state, id).early_error) {
        platform::log::out("race", "Dropping stale early_data/early_ok on " + id + " before sending " + name);
      }
      session->early_data_payload.reset();
      session->early_ok = false;
    }
    CommandLedger& ledger = command_ledger(state, id);
    ledger.early_error = false;
    out.quiet_owed = std::exchange(ledger.quiet_owed, false);
    // Reply bytes from here on belong to this command's reply.
    state.msgpack_buffers.erase(id);
    state.response_buffers.erase(id);
    if (!out.quiet_owed) mark_written_next(state, id, out.seq);
    return out;
  });
  if (!announced) co_return fail(announced.error());
  const std::uint64_t seq = announced->seq;

  if (announced->quiet_owed) {
    // The controller may still be sending the reply of the read given up.
    co_await wait_until_legacy_quiet(service, id);
    auto dropped = service.with_ble_state([&](BleServiceState& state) {
      drop_unclaimed(state, id, name);
      // A quick write sent during the wait reached the controller first, and
      // its status comes first: the write's place is taken only now.
      mark_written_next(state, id, next_command_seq(state));
    });
    if (!dropped) co_return fail(dropped.error());
  }

  auto written = co_await write_command_payload(service, link.peripheral, characteristic, command.text,
                                                without_response, name);
  if (!written) {
    const LegacyWriteError& failure = written.error();
    auto recorded = service.with_ble_state([&](BleServiceState& state) {
      state.transport_ready = true;
      state.last_event = failure.text;
      state.legacy_sends_in_flight.erase(id);
      record_end(state, id, seq, name, false, failure.timed_out ? EndCause::timeout : EndCause::link, failure.text);
    });
    // A time-out that could not be recorded answers the state's failure, so the
    // caller learns the service is unusable; a refused write answers its own text.
    if (!recorded && failure.timed_out) co_return fail(recorded.error());
    co_return fail(rejection(failure.timed_out ? kTimedOut : kLinkDown, failure.text));
  }

  auto fresh = co_await session_from_peripheral(link.peripheral);
  if (!fresh) {
    (void)service.with_ble_state([&](BleServiceState& state) {
      state.legacy_sends_in_flight.erase(id);
      // Written, but nothing is left to take its answer.
      record_end(state, id, seq, name, false, EndCause::link, fresh.error());
    });
    co_return fail(rejection(kLinkDown, fresh.error()));
  }
  const std::string sent = "(" + n + " byte(s), " + wt + " write)";
  co_return service.with_ble_state([&](BleServiceState& state) {
    return legacy_bookkeeping(state, command, id, seq, std::move(*fresh), link.prepared.notifications_subscribed,
                              sent);
  });
}

// Legacy sends to one device go one at a time, so a second command cannot
// disturb the tracker of a staged upload in flight.
template <class F>
asio::awaitable<Result<BleScanSnapshot>> one_legacy_send_at_a_time(const DeviceService& service, const std::string& id,
                                                                   F send) {
  auto lock = service.v1_send_lock(id);
  if (!lock) co_return fail(lock.error());
  const std::shared_ptr<runtime::AsyncMutex> send_lock = *lock;
  auto held = co_await send_lock->lock();
  co_return co_await send();
}

asio::awaitable<Result<BleScanSnapshot>> route_and_send(DeviceService service, PreparedCommand command, Link link) {
  const auto& chars = link.prepared.characteristics;
  v1_transport::CommandCharacteristics available;
  if (chars.command_characteristic) available.legacy_command = chars.command_characteristic->properties;
  available.secure_command = chars.v1_command_characteristic.has_value();
  auto route = v1_transport::route_command(command, available, link.id);
  if (!route) co_return fail(rejection(kRefused, route.error()));

  if (auto* staged = std::get_if<v1_transport::SecureStagedUploadRoute>(&*route)) {
    co_return co_await send_v1_staged_upload(service, link.id, command.name, std::move(staged->request), staged->ops,
                                             link.peripheral, *chars.v1_command_characteristic);
  }
  if (auto* dmx = std::get_if<v1_transport::DmxRealtimeRoute>(&*route)) {
    co_return co_await send_dmx(service, command, link, std::move(dmx->frame));
  }
  if (auto* request = std::get_if<v1_transport::SecureRequestRoute>(&*route)) {
    co_return co_await send_ble_command_v1(service, link.id, command.name, command.text, link.peripheral,
                                           *chars.v1_command_characteristic, request->opcode);
  }
  if (auto* staged = std::get_if<v1_transport::LegacyStagedUploadRoute>(&*route)) {
    platform::log::out("ble-send", "routing " + command.name + " (" + std::to_string(command.byte_count) +
                                       " bytes) through SET_SHOW staged upload for " + staged->request.path);
    co_return co_await one_legacy_send_at_a_time(service, link.id, [&]() {
      return send_set_show_upload(service, std::move(staged->request), link.id, link.peripheral,
                                  *chars.command_characteristic, link.prepared.notifications_subscribed);
    });
  }
  const bool without_response = std::get<v1_transport::LegacyWriteRoute>(*route).without_response;
  co_return co_await one_legacy_send_at_a_time(
      service, link.id, [&]() { return send_legacy(service, command, link, without_response); });
}

}  // namespace

asio::awaitable<Result<BleScanSnapshot>> send_ble_command(DeviceService service, std::string device_id,
                                                           std::string command_text) {
  auto prepared = v1_transport::prepare_command(command_text);
  if (!prepared) co_return fail(rejection(kRefused, prepared.error()));
  const std::string& id = device_id;
  const std::string& name = prepared->name;

  auto adapter = co_await service.primary_adapter();
  if (!adapter) co_return fail(adapter.error());
  if (!*adapter) {
    // Nothing was sent, so the command fails; the state still says why.
    constexpr std::string_view kNoAdapter = "No system BLE adapter detected. Unable to send the selected command.";
    auto recorded = service.with_ble_state([&](BleServiceState& state) {
      state.is_scanning = false;
      state.transport_ready = false;
      state.last_event = std::string(kNoAdapter);
    });
    if (!recorded) co_return fail(recorded.error());
    co_return fail(rejection(kLinkDown, kNoAdapter));
  }

  if (auto synced = co_await service.sync_known_devices(); !synced) co_return fail(synced.error());

  auto peripheral = co_await find_peripheral_by_id(*adapter, id);
  if (!peripheral) co_return fail(peripheral.error());
  if (!*peripheral) {
    auto recorded = service.with_ble_state([&](BleServiceState& state) {
      if (auto* session = find_session(state, id)) session->connection_state = BleConnectionState::disconnected;
      state.last_event = "Device " + id + " could not be found on the BLE adapter.";
    });
    if (!recorded) co_return fail(recorded.error());
    co_return fail(rejection(kLinkDown, name + " was not sent: device " + id +
                                            " is not on the BLE adapter. Either Bluetooth is not connected to it, "
                                            "or it rebooted and came back with a new address."));
  }

  auto link = co_await prepare_connected_peripheral(service, *peripheral);
  if (!link) co_return fail(rejection(kLinkDown, link.error()));
  if (!link->notifications_subscribed) {
    co_return fail(rejection(kLinkDown, "Device " + id + " is not ready for " + name +
                                            " because Zelvo data/status notifications are unavailable."));
  }
  auto listener = spawn_notification_listener_if_needed(service, *peripheral, id, std::nullopt,
                                                        co_await asio::this_coro::executor);
  if (!listener) co_return fail(listener.error());

  Link resolved{id, std::move(*peripheral), std::move(*link)};  // named: see collect() on braced arguments
  co_return co_await route_and_send(std::move(service), std::move(*prepared), std::move(resolved));
}

}  // namespace zelvo::device_service
