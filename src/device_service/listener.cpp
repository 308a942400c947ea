#include "device_service/listener.hpp"

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "adoption/ble/gatt.hpp"
#include "adoption/framing/frame.hpp"
#include "adoption/framing/result_code.hpp"
#include "device_service/auto_connect.hpp"
#include "device_service/device_service.hpp"
#include "device_service/known_devices.hpp"
#include "device_service/legacy_notifications.hpp"
#include "device_service/link.hpp"
#include "device_service/secure_write.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/timeout.hpp"
#include "v1_transport/log_preview.hpp"
#include "v1_transport/msgpack_reply.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace framing = adoption::framing;
namespace secure = adoption::ble::gatt;
using platform::shell::Json;

namespace {

constexpr std::uint8_t kSessionStartOp = 0x01;
constexpr std::uint8_t kEventIdTag = 0x30;
constexpr std::uint8_t kEventPayloadTag = 0x31;
constexpr std::uint16_t kEventCloudUp = 6;
constexpr std::uint16_t kEventCloudDown = 7;
constexpr std::uint16_t kEventOtaProgress = 10;

std::string as_text(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The text double-quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string hex2(std::uint8_t byte) {
  char out[3];
  std::snprintf(out, sizeof out, "%02x", byte);
  return out;
}

std::string hex4_upper(std::uint16_t value) {
  char out[5];
  std::snprintf(out, sizeof out, "%04X", value);
  return out;
}

// The associated-data byte of the secure characteristics whose notifications
// arrive sealed while a channel is held.
std::optional<std::uint8_t> sealed_on(std::string_view uuid) {
  if (uuid == secure::kSession) return 0x03;
  if (uuid == secure::kCommand) return 0x04;
  if (uuid == secure::kEvent) return 0x05;
  if (uuid == secure::kDiagnostics) return 0x07;
  return std::nullopt;
}

// The routes of one kind of exchange, each registration told from a later
// one by its token.
struct GuardedRoutes {
  std::unordered_map<std::string, FrameRoute>& routes;
  std::unordered_map<std::string, std::uint64_t>& tokens;
  std::string_view frame_kind;  // "Command", "Session"
  std::string_view waiter;      // "request", "Session::Start"
};

// Hands a frame to the route's waiting task; a route whose task is gone is
// dropped. A route whose queue is full goes too, its registration marked so
// that its waiter fails the exchange at once instead of letting it wait out
// its limit for a reply that lost a frame.
void deliver(BleServiceState& state, GuardedRoutes kind, const std::string& id, const Bytes& frame) {
  auto route = kind.routes.find(id);
  if (route == kind.routes.end()) return;
  switch (route->second.try_send(frame)) {
    case platform::runtime::TrySend::sent: return;
    case platform::runtime::TrySend::closed:
      kind.routes.erase(route);
      kind.tokens.erase(id);
      return;
    case platform::runtime::TrySend::full: break;
  }
  platform::log::out("v1", std::string(kind.frame_kind) + " frame from " + id + " found " +
                               std::to_string(kRouteCapacity) + " frames still waiting to be read; the pending " +
                               std::string(kind.waiter) + " fails.");
  if (auto token = kind.tokens.find(id); token != kind.tokens.end()) {
    state.v1_overflowed_route_tokens.insert(token->second);
    kind.tokens.erase(token);
  }
  kind.routes.erase(route);
}

void deliver_command_frame(BleServiceState& state, const std::string& id, const Bytes& frame) {
  deliver(state, {state.v1_command_routes, state.v1_command_route_tokens, "Command", "request"}, id, frame);
}

void apply_event(const std::string& id, ByteView value, std::vector<DeviceEvent>& events) {
  auto frame = framing::decode_frame(value);
  if (!frame) {
    platform::log::out("v1-event", id + ": decode error: " + frame.error().debug());
    return;
  }
  const auto* event_id = frame->find(kEventIdTag);
  if (!event_id || event_id->value.size() < 2) {
    platform::log::out("v1-event", id + ": missing or short event_id TLV");
    return;
  }
  const auto event = static_cast<std::uint16_t>((event_id->value[0] << 8) | event_id->value[1]);
  std::string payload;
  if (const auto* p = frame->find(kEventPayloadTag); p && platform::encoding::is_valid_utf8(p->value)) {
    payload = as_text(p->value);
  }
  platform::log::out("v1-event", id + ": event_id=0x" + hex4_upper(event) + " payload=" + debug_quoted(payload));
  if (event == kEventCloudUp || event == kEventCloudDown) {
    Json body = Json::object();
    body["deviceId"] = id;
    body["event"] = event == kEventCloudUp ? "connected" : "disconnected";
    events.push_back({"iot-event", std::move(body)});
  } else if (event == kEventOtaProgress) {
    Json body = Json::object();
    body["deviceId"] = id;
    body["payload"] = payload;
    events.push_back({"ota-progress", std::move(body)});
  }
}

// True when the frame carries result 0.
bool apply_session_reply(BleServiceState& state, const std::string& id, const Bytes& value) {
  deliver(state, {state.v1_session_routes, state.v1_session_route_tokens, "Session", "Session::Start"}, id, value);
  auto frame = framing::decode_frame(value);
  if (!frame) return false;
  const auto* result = frame->find(0x00);
  if (!result || result->value.size() != 1 || result->value[0] != 0) return false;
  state.v1_sessions_established.insert(id);
  return true;
}

// A data notification's text for the log. The reply to a command whose reply
// carries a secret (GET_WIFI's password) is redacted; so is data that arrives
// before its command is marked pending when it holds a password member, since
// nothing tells yet which command it answers.
std::string data_log_form(const BleDeviceSession* session, std::string_view text) {
  const std::string pending = session && session->pending_command ? *session->pending_command : std::string();
  const bool unclaimed_password = pending.empty() && text.find("\"password\"") != std::string_view::npos;
  if (unclaimed_password || v1_transport::reply_carries_secret(pending)) return std::string(v1_transport::kRedacted);
  return debug_quoted(text);
}

void apply_data(BleServiceState& state, const std::string& id, const Bytes& value, std::size_t reply_bytes) {
  const LegacyReplyLimits limits{.max_reply_bytes = reply_bytes};
  if (!legacy_data_is_msgpack(state, id, value)) {
    const auto text = as_text(value);
    platform::log::out("notification", "DATA from " + id + ": " + data_log_form(find_session(state, id), text));
    apply_data_notification(state, id, text, limits);
    return;
  }
  auto* session = find_session(state, id);
  if (!state.msgpack_buffers.contains(id) && (!session || session->protocol_format != "msgpack")) {
    platform::log::out("notification",
                       "DATA from " + id + ": MessagePack reply detected \u2014 switching protocol_format to msgpack");
    if (session) session->protocol_format = "msgpack";
  }
  auto& buffer = state.msgpack_buffers[id];
  buffer.insert(buffer.end(), value.begin(), value.end());
  platform::log::out("notification", "DATA(msgpack) from " + id + ": " + std::to_string(value.size()) +
                                         " bytes buffered (" + std::to_string(buffer.size()) + " total)");
  apply_msgpack_data_arrived(state, id, limits);
}

// The clean-up of a listener's end, touching only what belongs to its own
// generation: on a newer link only its registration, if still its own, goes.
void end_own_registration(BleServiceState& state, const std::string& id, std::uint64_t own,
                          std::optional<std::string_view> reason) {
  const bool current = connection_generation(state, id) == own;
  if (current && reason) {
    std::optional<std::uint64_t> other;
    if (auto registered = state.notification_listeners.find(id);
        registered != state.notification_listeners.end() && registered->second != own) {
      other = registered->second;
    }
    finish_notification_listener(state, id, *reason);
    if (other) state.notification_listeners.emplace(id, *other);
    return;
  }
  if (auto registered = state.notification_listeners.find(id);
      registered != state.notification_listeners.end() && registered->second == own) {
    state.notification_listeners.erase(registered);
  }
}

struct ListenerTask {
  DeviceService service;
  std::shared_ptr<ble::Peripheral> peripheral;
  std::string id;
  std::optional<ble::Characteristic> session_characteristic;
  platform::runtime::OneShotSender<bool> ready;
  std::uint64_t generation = 0;
};

struct OneNotification {
  AppliedNotification applied;
  // The device has moved to a newer link: nothing was applied. The listener
  // of that link reads the same notifications, and a sealed frame opened here
  // would reach it as a replay.
  bool stale = false;
};

// Applies one notification under the state lock and emits its device events
// once the lock is released. None when the state is unusable (dropped).
std::optional<OneNotification> apply_one(const ListenerTask& task, const ble::Notification& notification) {
  platform::shell::AppHandlePtr handle;
  auto applied = task.service.with_ble_state([&](BleServiceState& state) {
    OneNotification one;
    if (connection_generation(state, task.id) != task.generation) {
      one.stale = true;
      return one;
    }
    handle = task.service.app_handle();
    one.applied = apply_notification(state, task.id, notification, task.service.limits().legacy_reply_bytes);
    return one;
  });
  if (!applied) return std::nullopt;
  if (auto& taken = applied->applied.msgpack_reply) {
    // Converted between two holds of the lock; nothing else of this device's
    // notifications is applied meanwhile, since they are read one by one here.
    auto converted = v1_transport::decode_msgpack_buffer(taken->bytes, taken->max_text);
    (void)task.service.with_ble_state(
        [&](BleServiceState& state) { finish_msgpack_reply(state, *taken, std::move(converted)); });
  }
  if (handle) {
    for (const auto& event : applied->applied.events) (void)handle->emit(event.name, event.payload);
  }
  return std::move(*applied);
}

bool generation_changed(const ListenerTask& task) {
  auto now = task.service.with_ble_state(
      [&](const BleServiceState& state) { return connection_generation(state, task.id); });
  return now && *now != task.generation;
}

// Leaves the listener: `reason` is the user-visible one for a listener of the
// current link (none for the quiet end of a stale one).
void end_listener(const ListenerTask& task, std::optional<std::string> reason) {
  (void)task.service.with_ble_state(
      [&](BleServiceState& state) { end_own_registration(state, task.id, task.generation, reason); });
  (void)task.service.with_session_started_ids([&](SessionStartedMarks& marks) {
    if (auto mark = marks.find(task.id); mark != marks.end() && mark->second == task.generation) marks.erase(mark);
  });
  task.service.emit_snapshot();
}

enum class StartOutcome { running, stream_ended, abandoned };

// Session::Start from inside the listener, before it reports ready.
asio::awaitable<StartOutcome> start_session(ListenerTask& task, const std::shared_ptr<ble::NotificationStream>& stream) {
  const auto& characteristic = *task.session_characteristic;
  (void)co_await task.peripheral->subscribe(characteristic);

  // The seal and the write happen under the device's ordering lock, like
  // every secure frame (see secure_write.hpp).
  auto order = secure_write_lock(task.service, task.id);
  if (!order) {
    platform::log::out("v1", "could not seal Session::Start for " + task.id);
    end_listener(task, "Session::Start could not be sealed: " + order.error());
    co_return StartOutcome::abandoned;
  }
  auto order_guard = co_await (*order)->lock();
  Bytes frame = framing::encode_frame(kSessionStartOp, {});
  auto held = task.service.with_ble_state([&](const BleServiceState& state) {
    auto entry = state.v3_channels.find(task.id);
    return entry == state.v3_channels.end() ? nullptr : entry->second;
  });
  std::optional<std::string> seal_error;
  if (!held) {
    seal_error = held.error();
  } else if (*held) {
    std::lock_guard lock((*held)->mutex);
    auto sealed = (*held)->channel.seal(0x03, frame);
    if (sealed) {
      frame = std::move(*sealed);
    } else {
      seal_error = sealed.error().display();
    }
  }
  if (seal_error) {
    // Without a channel the frame could be sent in the clear; with an unusable
    // one it must not be, and a listener that cannot start its session must not
    // stay registered as if it ran.
    platform::log::out("v1", "could not seal Session::Start for " + task.id);
    end_listener(task, "Session::Start could not be sealed: " + *seal_error);
    co_return StartOutcome::abandoned;
  }

  platform::log::out("v1", "\u2192 Session::Start (" + std::to_string(frame.size()) + " bytes) to " + task.id);
  auto written = co_await write_bounded(task.peripheral, characteristic, std::move(frame),
                                        ble::WriteType::with_response, task.service.limits().secure_write);
  order_guard.unlock();  // the reply wait below holds no lock
  if (!written) co_return StartOutcome::running;

  const auto deadline = std::chrono::steady_clock::now() + task.service.limits().session_start_reply;
  bool accepted = false;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto next = co_await stream->next_for(deadline - now);
    if (!next) break;
    if (!*next) co_return StartOutcome::stream_ended;
    auto applied = apply_one(task, **next);
    if (applied && applied->stale) break;
    if ((*next)->uuid == characteristic.uuid) {
      // Only this frame's own result counts: the device's session set may
      // still hold the id from a session of an earlier link.
      accepted = applied && applied->applied.session_accepted;
      break;
    }
  }
  if (accepted) {
    platform::log::out("v1", "\u2190 Session::Start OK on " + task.id);
    mark_session_started(task.service, task.id, task.generation);
  }
  co_return StartOutcome::running;
}

asio::awaitable<void> run_listener(ListenerTask task) {
  auto opened = co_await task.peripheral->notifications();
  if (!opened) {
    end_listener(task, "Unable to open BLE notification stream: " + opened.error());
    co_return;
  }
  std::shared_ptr<ble::NotificationStream> stream(std::move(*opened));

  if (task.session_characteristic) {
    const auto started = co_await start_session(task, stream);
    if (started == StartOutcome::abandoned) co_return;
    task.ready.send(true);
    if (started == StartOutcome::stream_ended) {
      end_listener(task, "BLE notification stream ended.");
      co_return;
    }
  } else {
    task.ready.send(true);
  }

  while (true) {
    auto next = co_await stream->next_for(task.service.limits().listener_idle);
    if (next) {
      if (!*next) break;
      auto applied = apply_one(task, **next);
      if (applied && applied->stale) break;
      if (!applied || !applied->applied.command_frame) task.service.emit_snapshot();
    }
    if (generation_changed(task)) break;
  }
  end_listener(task, "BLE notification stream ended.");
}

}  // namespace

std::uint64_t connection_generation(const BleServiceState& state, const std::string& device_id) {
  auto entry = state.connection_generations.find(device_id);
  return entry == state.connection_generations.end() ? 0 : entry->second;
}

std::string device_label(const BleServiceState& state, const std::string& device_id) {
  const auto* session = find_session(state, device_id);
  return session && session->name ? *session->name : device_id;
}

Result<std::optional<ListenerReady>> spawn_notification_listener_if_needed(
    const DeviceService& service, std::shared_ptr<ble::Peripheral> peripheral, std::string device_id,
    std::optional<ble::Characteristic> session_characteristic, const asio::any_io_executor& executor) {
  auto registered = service.with_ble_state([&](BleServiceState& state) -> std::optional<std::uint64_t> {
    if (state.notification_listeners.contains(device_id)) return std::nullopt;
    const auto generation = connection_generation(state, device_id);
    state.notification_listeners.emplace(device_id, generation);
    return generation;
  });
  if (!registered) return fail(registered.error());
  if (!*registered) return std::optional<ListenerReady>();

  auto [ready_tx, ready_rx] = platform::runtime::oneshot<bool>();
  ListenerTask task{service, std::move(peripheral), std::move(device_id), std::move(session_characteristic),
                    std::move(ready_tx), **registered};
  asio::co_spawn(executor, run_listener(std::move(task)), DetachedTaskEnd{"notification listener"});
  return std::optional<ListenerReady>(std::move(ready_rx));
}

AppliedNotification apply_notification(BleServiceState& state, const std::string& device_id,
                                       const ble::Notification& notification, std::size_t legacy_reply_bytes) {
  AppliedNotification out;
  const auto& uuid = notification.uuid;
  Bytes value = notification.value;

  if (auto channel = state.v3_channels.find(device_id); channel != state.v3_channels.end()) {
    if (const auto aad = sealed_on(uuid)) {
      const auto sealed_length = value.size();
      adoption::channel::ChannelResult<Bytes> opened = [&] {
        std::lock_guard lock(channel->second->mutex);
        return channel->second->channel.open(*aad, value);
      }();
      if (!opened) {
        platform::log::out("v1", device_id + ": dropping unsealable frame on " + uuid + " (" +
                                     std::to_string(sealed_length) + " bytes)");
        return out;
      }
      const std::uint32_t counter = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                    (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
      platform::log::out("v3-frame", device_id + " idx=0x" + hex2(*aad) + " ctr=" + std::to_string(counter) +
                                         " sealed=" + std::to_string(sealed_length) +
                                         "B -> plain=" + std::to_string(opened->size()) + "B");
      value = std::move(*opened);
    }
  } else if (uuid != gatt::legacy_status && uuid != gatt::legacy_data && !value.empty() &&
             value[0] != framing::PROTO_VER) {
    // A legacy controller's status and data texts are no frames at all.
    platform::log::out("v1", device_id + ": frame on " + uuid + " starts 0x" + hex2(value[0]) +
                                 ", not PROTO_VER \u2014 looks SEALED but no channel is held. Auth v3 state was "
                                 "lost mid-session.");
  }

  if (uuid == secure::kCommand) {
    state.last_secure_command_frame[device_id] = std::chrono::steady_clock::now();
    if (state.v1_command_routes.contains(device_id)) {
      deliver_command_frame(state, device_id, value);
    } else {
      platform::log::out("v1", "Command frame from " + device_id + " with no pending request (" +
                                   std::to_string(value.size()) + " bytes); discarding.");
    }
    out.command_frame = true;
  } else if (uuid == secure::kEvent) {
    apply_event(device_id, value, out.events);
  } else if (uuid == secure::kSession) {
    out.session_accepted = apply_session_reply(state, device_id, value);
  } else if (uuid == secure::kDeviceMgmt || uuid == secure::kAuth || uuid == secure::kSecureChannel) {
    // Management replies belong to the request that waits for them; Auth and
    // SecureChannel replies to the unlock, which reads its own stream.
  } else if (uuid == gatt::legacy_status) {
    state.last_legacy_notification[device_id] = std::chrono::steady_clock::now();
    const auto text = platform::encoding::utf8_lossy(value);
    const auto trimmed = trim(text);
    platform::log::out("notification", "STATUS from " + device_id + ": " + debug_quoted(trimmed));
    apply_status_notification(state, device_id, trimmed, LegacyReplyLimits{.max_reply_bytes = legacy_reply_bytes},
                              &out.msgpack_reply);
  } else if (uuid == gatt::legacy_data) {
    state.last_legacy_notification[device_id] = std::chrono::steady_clock::now();
    apply_data(state, device_id, value, legacy_reply_bytes);
  } else {
    platform::log::out("notification", "UNKNOWN characteristic " + uuid + " from " + device_id);
  }
  return out;
}

void finish_notification_listener(BleServiceState& state, const std::string& device_id, std::string_view reason) {
  platform::log::out("ble", "listener for " + device_id + " stopped: " + std::string(reason));
  state.notification_listeners.erase(device_id);
  state.v3_authorized.erase(device_id);
  state.subscribed_device_ids.erase(device_id);
  state.v3_channels.erase(device_id);
  state.v1_sessions_established.erase(device_id);
  state.response_buffers.erase(device_id);
  state.response_trackers.erase(device_id);
  state.msgpack_buffers.erase(device_id);
  state.legacy_status_owed.erase(device_id);
  state.set_show_uploads.erase(device_id);
  state.quick_status_owed.erase(device_id);
  // A secure request waiting on this listener hears of the drop now, not at its reply limit.
  state.v1_command_routes.erase(device_id);
  state.v1_command_route_tokens.erase(device_id);
  std::string stopped = "Notification listener for " + device_label(state, device_id) + " stopped: " + std::string(reason);
  if (auto* session = find_session(state, device_id)) {
    session->notifications_subscribed = false;
    // Its answer would have come through this listener.
    end_pending_command(state, *session, false, EndCause::link, stopped);
    session->early_data_payload.reset();
    session->early_ok = false;
    command_ledger(state, device_id).early_error = false;
  }
  state.last_event = std::move(stopped);
}

void stash_v1_response(BleServiceState& state, const std::string& device_id, std::uint64_t seq,
                       const std::string& command_text, const std::string& payload_text) {
  auto* session = find_session(state, device_id);
  if (!session) return;
  record_reply(state, *session, command_text, payload_text, seq);
  if (!end_pending_seq(state, *session, seq, true, EndCause::device)) {
    // Its command is no longer the pending one, yet the device answered it.
    record_end(state, device_id, seq, command_text, true, EndCause::device);
  }
}

}  // namespace zelvo::device_service
