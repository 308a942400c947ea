#include "device_service/link.hpp"

#include "device_service/secure_write.hpp"

#include <asio/this_coro.hpp>

#include "adoption/ble/gatt.hpp"
#include "adoption/framing/frame.hpp"
#include "adoption/framing/result_code.hpp"
#include "device_service/device_service.hpp"
#include "device_service/listener.hpp"
#include "device_service/unlock.hpp"
#include "device_service/v1_exchange.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/timeout.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace framing = adoption::framing;
namespace runtime = platform::runtime;

namespace {

constexpr std::uint8_t kSessionStartOp = 0x01;

// The radio operations own their peripheral, so that a limit may abandon them.
asio::awaitable<Status> connect_owned(std::shared_ptr<ble::Peripheral> peripheral) {
  co_return co_await peripheral->connect();
}
asio::awaitable<Status> discover_owned(std::shared_ptr<ble::Peripheral> peripheral) {
  co_return co_await peripheral->discover_services();
}

std::optional<ble::Characteristic> session_characteristic(const ble::Peripheral& peripheral) {
  for (auto& c : peripheral.characteristics()) {
    if (c.uuid == adoption::ble::gatt::kSession) return c;
  }
  return std::nullopt;
}

bool legacy_pair(const ResolvedCharacteristics& r) { return r.data_characteristic && r.status_characteristic; }
bool secure_pair(const ResolvedCharacteristics& r) {
  return r.v1_command_characteristic && r.v1_event_characteristic;
}

bool needs_pin(const DeviceService& service, const std::string& id) {
  auto marked = service.with_ble_state(
      [&](const BleServiceState& state) { return state.pin_required_device_ids.contains(id); });
  return marked && *marked;
}

// A fresh link starts without the channel, authorisation and session marks of
// the one before, and without its listener. One that has not yet heard of the
// drop (the old link's last notifications still on their way to it) would
// keep the new link from getting a listener of its own, and would take those
// notifications into the command sent on the new link: it stops at the new
// generation, and what waited on the old link ends with it here.
void forget_previous_link(const DeviceService& service, const std::string& id) {
  (void)service.with_ble_state([&](BleServiceState& state) {
    if (state.notification_listeners.contains(id)) {
      finish_notification_listener(state, id, "BLE notification stream ended.");
    }
    ++state.connection_generations[id];
    state.v1_sessions_established.erase(id);
    if (state.v3_channels.erase(id) > 0) {
      platform::log::out("v1", id + ": new link \u2014 discarded the previous Secure Channel");
    }
    state.v3_authorized.erase(id);
  });
  (void)service.with_session_started_ids([&](SessionStartedMarks& marks) { marks.erase(id); });
}


enum class LivePath { done, discover };

struct LiveOutcome {
  LivePath path = LivePath::discover;
  Result<PreparedLink> result = PreparedLink{};
};

// The already-connected shortcut: a registered listener on a link that keeps
// its characteristics needs no discovery.
asio::awaitable<LiveOutcome> prepare_live_link(const DeviceService& service,
                                               const std::shared_ptr<ble::Peripheral>& peripheral,
                                               const std::string& id) {
  auto registered = service.with_ble_state(
      [&](const BleServiceState& state) { return state.notification_listeners.contains(id); });
  if (!registered) co_return LiveOutcome{LivePath::done, fail(registered.error())};
  if (!*registered) co_return LiveOutcome{};

  auto resolved = resolve_characteristics(*peripheral);
  if (!legacy_pair(resolved) && !secure_pair(resolved)) co_return LiveOutcome{};
  (void)co_await subscribe_to_notifications(service, peripheral, resolved);
  const PreparedLink ready{resolved, true};
  if (!secure_pair(resolved)) co_return LiveOutcome{LivePath::done, ready};

  co_await ensure_v1_unlocked(service, peripheral, id);
  if (needs_pin(service, id)) {
    (void)co_await peripheral->disconnect();
    co_return LiveOutcome{LivePath::done, fail(std::string(kDeviceNeedsPin))};
  }
  if (session_started_on_current_link(service, id)) co_return LiveOutcome{LivePath::done, ready};

  // The link this exchange runs on is the one current before it is sent: a
  // connect that moves the generation during the wait must find its own link
  // unmarked.
  auto generation =
      service.with_ble_state([&](const BleServiceState& state) { return connection_generation(state, id); });
  auto started = co_await establish_v1_session(service, peripheral, id);
  if (started) {
    if (generation) mark_session_started(service, id, *generation);
    co_return LiveOutcome{LivePath::done, ready};
  }
  platform::log::out("v1", "Session::Start failed on already-connected path for " + id + " (" + started.error() +
                               "); forcing fresh listener.");
  abandon_live_session(service, id);
  co_return LiveOutcome{};
}

asio::awaitable<Result<PreparedLink>> discover_and_set_up(const DeviceService& service,
                                                          const std::shared_ptr<ble::Peripheral>& peripheral,
                                                          const std::string& id) {
  (void)service.with_ble_state([&](BleServiceState& state) { state.subscribed_device_ids.erase(id); });

  auto discovered = co_await runtime::with_timeout(discover_owned(peripheral), service.limits().discovery);
  if (!discovered) {
    (void)co_await peripheral->disconnect();
    co_return fail(std::string(kDiscoveryTimedOut));
  }
  if (!*discovered) co_return fail("Unable to discover device services: " + discovered->error());

  auto resolved = resolve_characteristics(*peripheral);
  auto subscribed = co_await subscribe_to_notifications(service, peripheral, resolved);
  if (!subscribed) co_return fail(subscribed.error());

  std::optional<ble::Characteristic> session;
  if (secure_pair(resolved)) session = session_characteristic(*peripheral);
  if (session) {
    co_await ensure_v1_unlocked(service, peripheral, id);
    if (needs_pin(service, id)) {
      (void)co_await peripheral->disconnect();
      co_return fail(std::string(kDeviceNeedsPin));
    }
  }

  if (*subscribed) {
    auto ready = spawn_notification_listener_if_needed(service, peripheral, id, session,
                                                       co_await asio::this_coro::executor);
    if (!ready) co_return fail(ready.error());
    // Whether the signal came, was dropped or the wait ran out is not examined:
    // the session mark below is what counts.
    if (*ready) (void)co_await (*ready)->recv_for(service.limits().listener_ready);
  }

  if (session && !session_started_on_current_link(service, id)) {
    (void)co_await peripheral->disconnect();
    co_return fail(std::string(needs_pin(service, id) ? kDeviceNeedsPin : kSessionNotStarted));
  }
  co_return PreparedLink{resolved, *subscribed};
}

}  // namespace

// Throws away everything a failed Session::Start leaves on a live link but the
// connection itself; the old listener sees the new generation and stops.
void abandon_live_session(const DeviceService& service, const std::string& id) {
  (void)service.with_ble_state([&](BleServiceState& state) {
    ++state.connection_generations[id];
    state.notification_listeners.erase(id);
    state.v3_authorized.erase(id);
    state.v3_channels.erase(id);
    state.v1_sessions_established.erase(id);
  });
  (void)service.with_session_started_ids([&](SessionStartedMarks& marks) { marks.erase(id); });
}

void mark_session_started(const DeviceService& service, const std::string& device_id, std::uint64_t generation) {
  (void)service.with_session_started_ids([&](SessionStartedMarks& marks) {
    // Generations only grow: a mark of a newer link stays.
    auto [mark, fresh] = marks.try_emplace(device_id, generation);
    if (!fresh && mark->second < generation) mark->second = generation;
  });
}

bool session_started_on_current_link(const DeviceService& service, const std::string& device_id) {
  auto generation =
      service.with_ble_state([&](const BleServiceState& state) { return connection_generation(state, device_id); });
  if (!generation) return false;
  auto marked = service.with_session_started_ids([&](const SessionStartedMarks& marks) {
    auto mark = marks.find(device_id);
    return mark != marks.end() && mark->second == *generation;
  });
  return marked && *marked;
}

asio::awaitable<Result<PreparedLink>> prepare_connected_peripheral(DeviceService service,
                                                                   std::shared_ptr<ble::Peripheral> peripheral) {
  const auto id = peripheral->id();
  // Two preparations side by side would each unlock and start a session, the
  // second one's handshake breaking the first one's channel; a caller that
  // comes while the device is being prepared waits and then takes the link
  // the first one set up.
  auto preparing = service.link_preparation_lock(id);
  if (!preparing) co_return fail(preparing.error());
  const std::shared_ptr<runtime::AsyncMutex> preparation = *preparing;
  auto one_at_a_time = co_await preparation->lock();

  auto connected = co_await inspect_connection_state(peripheral);
  if (!connected) co_return fail(connected.error());

  if (*connected) {
    auto live = co_await prepare_live_link(service, peripheral, id);
    if (live.path == LivePath::done) co_return std::move(live.result);
  } else {
    auto linked = co_await runtime::with_timeout(connect_owned(peripheral), service.limits().connect);
    if (!linked) {
      (void)co_await peripheral->disconnect();
      co_return fail(std::string(kConnectTimedOut));
    }
    if (!*linked) co_return fail("Unable to connect to device: " + linked->error());
    forget_previous_link(service, id);
  }
  co_return co_await discover_and_set_up(service, peripheral, id);
}

asio::awaitable<Result<bool>> subscribe_to_notifications(DeviceService service,
                                                         std::shared_ptr<ble::Peripheral> peripheral,
                                                         ResolvedCharacteristics characteristics) {
  const auto& r = characteristics;
  if (secure_pair(r)) {
    if (auto s = co_await peripheral->subscribe(*r.v1_command_characteristic); !s) {
      co_return fail("Unable to subscribe to v1 Command notifications: " + s.error());
    }
    if (auto s = co_await peripheral->subscribe(*r.v1_event_characteristic); !s) {
      co_return fail("Unable to subscribe to v1 Event notifications: " + s.error());
    }
    if (r.data_characteristic) (void)co_await peripheral->subscribe(*r.data_characteristic);
    if (r.status_characteristic) (void)co_await peripheral->subscribe(*r.status_characteristic);
  } else if (legacy_pair(r)) {
    if (auto s = co_await peripheral->subscribe(*r.data_characteristic); !s) {
      co_return fail("Unable to subscribe to Zelvo data notifications: " + s.error());
    }
    if (auto s = co_await peripheral->subscribe(*r.status_characteristic); !s) {
      co_return fail("Unable to subscribe to Zelvo status notifications: " + s.error());
    }
  } else {
    co_return false;
  }
  const auto id = peripheral->id();
  (void)service.with_ble_state([&](BleServiceState& state) { state.subscribed_device_ids.insert(id); });
  co_return true;
}

asio::awaitable<Status> establish_v1_session(DeviceService service, std::shared_ptr<ble::Peripheral> peripheral,
                                             std::string device_id) {
  auto characteristic = session_characteristic(*peripheral);
  if (!characteristic) co_return fail("v1 Session characteristic not found on " + device_id);
  if (auto s = co_await peripheral->subscribe(*characteristic); !s) co_return fail("subscribe v1 Session: " + s.error());

  auto route = new_exchange_route();
  const auto token = route.token;
  auto registered = service.with_ble_state([&](BleServiceState& state) {
    // Replacing the sender closes an earlier exchange's route.
    state.v1_session_routes.insert_or_assign(device_id, std::move(route.sender));
    state.v1_session_route_tokens.insert_or_assign(device_id, token);
  });
  if (!registered) co_return fail(registered.error());

  // Seal and write under the device's ordering lock, like every secure frame,
  // so no other frame's counter overtakes this one on the way to the radio.
  auto order = secure_write_lock(service, device_id);
  if (!order) co_return fail(order.error());
  {
    auto order_guard = co_await (*order)->lock();
    Bytes frame = framing::encode_frame(kSessionStartOp, {});
    auto held = v3_channel(service, device_id);
    if (!held) co_return fail(held.error());
    if (*held) {
      std::lock_guard lock((*held)->mutex);
      auto sealed = (*held)->channel.seal(0x03, frame);
      if (!sealed) co_return fail("seal Session::Start: " + sealed.error().display());
      frame = std::move(*sealed);
    }
    platform::log::out("v1", "\u2192 Session::Start (" + std::to_string(frame.size()) + " bytes) to " + device_id);
    auto written = co_await write_bounded(peripheral, *characteristic, std::move(frame), ble::WriteType::with_response,
                                          service.limits().secure_write);
    if (!written) co_return fail("write v1 Session::Start: " + written.error());
  }

  auto reply = co_await route.frames.recv_for(service.limits().session_start_reply);
  // Only this exchange's own route goes: a later Session::Start may have
  // replaced it meanwhile.
  auto overflowed = service.with_ble_state([&](BleServiceState& state) {
    const bool lost = state.v1_overflowed_route_tokens.erase(token) > 0;
    if (auto owner = state.v1_session_route_tokens.find(device_id);
        owner != state.v1_session_route_tokens.end() && owner->second == token) {
      state.v1_session_route_tokens.erase(owner);
      state.v1_session_routes.erase(device_id);
    }
    return lost;
  });
  if (overflowed && *overflowed) co_return fail(reply_overflow_message("Session::Start"));
  if (!reply) co_return fail("v1 Session::Start on " + device_id + " timed out after 5s");
  if (!*reply) co_return fail("notification listener ended before the Session::Start reply on " + device_id);

  auto decoded = framing::decode_frame(**reply);
  if (!decoded) co_return fail("decode Session::Start reply: " + decoded.error().display());
  auto result = framing::read_result(*decoded);
  if (!result) co_return fail("Session::Start result tlv: " + result.error().display());
  if (*result != framing::ResultCode::Ok) {
    co_return fail("v1 Session::Start rejected: " + std::string(framing::result_code_name(*result)));
  }
  platform::log::out("v1", "\u2190 Session::Start OK on " + device_id);
  co_return Status{};
}

}  // namespace zelvo::device_service
