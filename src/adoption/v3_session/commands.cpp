/*
 * Runs the Bluetooth adoption commands in two layers. The outer functions take a DeviceService,
 * fetch its adapter, limits and scan state, and log the outcome; the sequences of the same name
 * take the bare adapter and do the link work. Adopt and unlock go from link to DeviceInfo to
 * channel to request, and set channel_opened so that the outer layer knows whether to drop the
 * service's own session. adoption_scan has no sequence here and relies on scan_for_zelvo. Keys
 * held in local results are wiped once the store or the proof has used them.
 */
#include "adoption/v3_session/commands.hpp"

#include "adoption/ble/device_info.hpp"
#include "device_service/link.hpp"
#include "device_service/scanning.hpp"
#include "enrollment_store/async_store.hpp"
#include "platform/log/log.hpp"

#include <openssl/crypto.h>

#include <utility>

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::adoption::v3_session {

namespace pble = platform::ble;
namespace abl = adoption::ble;
namespace log = platform::log;
using device_service::DeviceService;
using Json = nlohmann::ordered_json;

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Takes down the link only when this command brought it up.
asio::awaitable<void> release(const abl::Link& link) {
  // The disconnect's own result is dropped, so a failure here cannot hide the outcome or error
  // that the command is about to return.
  if (link.opened) (void)co_await link.peripheral->disconnect();
}

// Lets the link and scan code ask about the user's scan and restart it without knowing the device
// service. It holds its own DeviceService handle, so it does not depend on the caller's variable
// staying alive.
class ServiceScanSharing final : public abl::ScanSharing {
 public:
  explicit ServiceScanSharing(DeviceService service) : service_(std::move(service)) {}

  bool user_scan_running() const override {
    auto scanning =
        service_.with_ble_state([](const device_service::BleServiceState& state) { return state.is_scanning; });
    // with_ble_state may give no answer; that counts as no user scan running.
    return scanning && *scanning;
  }

  asio::awaitable<Status> resume_user_scan(std::shared_ptr<pble::Adapter> adapter) override {
    auto resumed = co_await device_service::resume_user_scan(service_, std::move(adapter));
    // Only the error text is passed on; any other detail of a successful resume is reduced to an
    // empty Status.
    if (!resumed) co_return fail(resumed.error());
    co_return Status{};
  }

 private:
  DeviceService service_;
};

// A command's own ChannelOpen replaces, on the controller, any channel the
// device service holds for it, so the service's next frames would be refused:
// its session on that link is thrown away and rebuilt when next used. Called
// only after a ChannelOpen was sent: on other paths the service's session is
// still good and stays.
void drop_replaced_service_session(const DeviceService& service, const std::string& peripheral_id) {
  // The lookup only reads the state; the session is abandoned after with_ble_state has returned.
  // No answer from the state, or no channel held for this id, leaves the service untouched.
  auto held = service.with_ble_state(
      [&](const device_service::BleServiceState& state) { return state.v3_channels.contains(peripheral_id); });
  if (held && *held) device_service::abandon_live_session(service, peripheral_id);
}

// The service's adapter, or the command's own no-adapter text.
asio::awaitable<Result<std::shared_ptr<pble::Adapter>>> adapter_of(const DeviceService& service) {
  // There are two ways to have no adapter: the call fails, or it succeeds with a null pointer.
  // Both become errors, so callers can dereference a successful result without a null check.
  auto adapter = co_await service.get_adapter();
  if (!adapter) co_return fail(adapter.error());
  if (!*adapter) co_return fail(std::string(kNoAdapter));
  co_return *adapter;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
Json to_json(const DeviceAuthProbe& probe) {
  Json out;
  out["authModel"] = probe.auth_model;
  out["serial"] = probe.serial;
  out["model"] = probe.model;
  return out;
}

Json to_json(const V3AdoptResult& result) {
  Json out;
  if (const auto* e = std::get_if<adopt::Enrolled>(&result)) {
    out["kind"] = "enrolled";
    out["slot"] = e->slot;
    out["serial"] = e->serial;
  } else if (const auto* n = std::get_if<adopt::NotPairable>(&result)) {
    out["kind"] = "notPairable";
    out["serial"] = n->serial;
    out["variant"] = n->variant;
  } else {
    out["kind"] = "storeFull";
    // StoreFull is the only alternative left at this point. A fourth alternative in V3AdoptResult
    // would need a branch of its own, as std::get throws when the variant holds another type.
    out["serial"] = std::get<adopt::StoreFull>(result).serial;
  }
  return out;
}

Json to_json(v3::ProveOutcome outcome) {
  return Json{{"kind", outcome == v3::ProveOutcome::Authorized ? "authorized" : "needsEnrollment"}};
}

std::string describe(const DeviceAuthProbe& probe) {
  // to_string promotes the byte to int, so generation 3 prints as the digit 3 and not as a control
  // character.
  return "DeviceAuthProbe { auth_model: " + std::to_string(probe.auth_model) + ", serial: " + in_quotes(probe.serial) +
         ", model: " + in_quotes(probe.model) + " }";
}

std::string describe(const V3AdoptResult& result) {
  if (const auto* e = std::get_if<adopt::Enrolled>(&result)) {
    return "Enrolled { slot: " + std::to_string(e->slot) + ", serial: " + in_quotes(e->serial) + " }";
  }
  if (const auto* n = std::get_if<adopt::NotPairable>(&result)) {
    return "NotPairable { serial: " + in_quotes(n->serial) + ", variant: " + in_quotes(n->variant) + " }";
  }
  // As in to_json, the last alternative is taken without a test, so a new one needs its branch
  // above.
  return "StoreFull { serial: " + in_quotes(std::get<adopt::StoreFull>(result).serial) + " }";
}

std::string describe(v3::ProveOutcome outcome) {
  return outcome == v3::ProveOutcome::Authorized ? "Authorized" : "NeedsEnrollment";
}

// The store's error comes first, then what it means for the user. With the error "disk full" and
// slot 2 the text starts with "disk full" and goes on to name slot 2.
std::string key_not_kept_message(std::string_view store_error, std::uint8_t slot) {
  return std::string(store_error) + " \u2014 the controller enrolled this computer in slot " + std::to_string(slot) +
         ", but its key could not be kept. Reset the controller's pairing, then adopt it again.";
}

CommandLimits command_limits(const device_service::Limits& limits) {
  // Starts from the defaults, so a limit that is not assigned below keeps the value its own type
  // gives it.
  CommandLimits out;
  out.link.scan_window = limits.adoption_scan_window;
  out.link.connect = limits.connect;
  out.link.discovery = limits.discovery;
  out.reply.reply = limits.adoption_reply;
  out.device_info = limits.device_info_read;
  return out;
}

std::shared_ptr<abl::ScanSharing> scan_sharing(const DeviceService& service) {
  return std::make_shared<ServiceScanSharing>(service);
}

// --- Sequences

asio::awaitable<Result<DeviceAuthProbe>> probe_device_auth(std::shared_ptr<pble::Adapter> adapter,
                                                           std::string peripheral_id, CommandLimits limits,
                                                           std::shared_ptr<abl::ScanSharing> sharing) {
  auto link = co_await abl::open_link(std::move(adapter), std::move(peripheral_id), limits.link, std::move(sharing));
  if (!link) co_return fail(link.error());
  auto info = co_await abl::read_device_info_within(link->peripheral, limits.device_info);
  // Released before the read is checked, so that success, a failed read and a refused generation
  // share this one call.
  co_await release(*link);
  if (!info) co_return fail(info.error());
  if (auto refusal = abl::auth_model_refusal(info->auth_model)) co_return fail(std::move(*refusal));
  co_return DeviceAuthProbe{info->auth_model, info->serial, info->model};
}

asio::awaitable<Result<V3AdoptResult>> adopt_v3(std::shared_ptr<pble::Adapter> adapter, std::string peripheral_id,
                                                CommandLimits limits, std::shared_ptr<abl::ScanSharing> sharing,
                                                bool* channel_opened) {
  auto link = co_await abl::open_link(std::move(adapter), std::move(peripheral_id), limits.link, std::move(sharing));
  if (!link) co_return fail(link.error());
  // A reference into `link`, which stays in the coroutine frame until the end; releasing the link
  // disconnects it but does not destroy the object.
  auto& peripheral = *link->peripheral;

  // From here every way out releases the link first.
  auto failed = [&](std::string error) -> asio::awaitable<Result<V3AdoptResult>> {
    // This lambda is a coroutine that reaches `link` through its closure. It must be awaited on
    // the spot, as every use below does; an awaitable kept beyond this function would refer to a
    // dead frame.
    co_await release(*link);
    co_return fail(std::move(error));
  };

  auto info = co_await abl::read_device_info_within(link->peripheral, limits.device_info);
  if (!info) co_return co_await failed(info.error());
  if (auto refusal = abl::auth_model_refusal(info->auth_model)) co_return co_await failed(std::move(*refusal));
  // The key is stored under the serial. Stopping here, before any channel is opened, keeps the
  // controller from spending a slot on a key that could not be filed.
  if (info->serial.empty()) co_return co_await failed(std::string(kNoSerial));

  // One stream serves both the channel handshake and the enrollment, so it has to exist before the
  // first request goes out.
  auto stream = co_await peripheral.notifications();
  if (!stream) co_return co_await failed("notifications: " + stream.error());
  // From the ChannelOpen request on, the controller may have dropped whatever
  // channel it held, whether or not its reply arrives.
  if (channel_opened) *channel_opened = true;
  auto channel = co_await open_channel(peripheral, **stream, limits.reply);
  if (!channel) co_return co_await failed(channel.error());
  // A closed window ends the command before the enroll request. channel_opened is already true by
  // then, so the service's session is still dropped although nothing was enrolled.
  if (!channel->pairable()) {
    co_await release(*link);
    co_return adopt::NotPairable{info->serial, info->model};
  }
  auto subscribed = co_await subscribe_auth(peripheral);
  if (!subscribed) co_return co_await failed(subscribed.error());
  auto reply = co_await enroll(peripheral, **stream, *channel, limits.reply);
  // The radio work is over, so the link goes down before the reply is checked and before the key
  // store is awaited. The returns below therefore use plain fail and not `failed`, which would
  // release a second time.
  co_await release(*link);
  if (!reply) co_return fail(reply.error());

  // A pointer into `reply`, not a copy, so that the wipe below clears the key where it is held.
  if (auto* enrolled = std::get_if<v3::Enrolled>(&*reply)) {
    auto stored = co_await enrollment_store::store_key_async(info->serial, enrolled->enrollment_key);
    // Wiped before the store's result is examined, so the key is cleared whether or not it was
    // kept.
    OPENSSL_cleanse(enrolled->enrollment_key.data(), enrolled->enrollment_key.size());
    if (!stored) co_return fail(key_not_kept_message(stored.error(), enrolled->slot));
    co_return adopt::Enrolled{enrolled->slot, info->serial};
  }
  // The window can close between the ChannelOpen reply and the enroll request. The controller then
  // answers NotInPairingMode, and the caller sees the same result as for a window found closed at
  // the start.
  if (std::holds_alternative<v3::NotInPairingMode>(*reply)) co_return adopt::NotPairable{info->serial, info->model};
  co_return adopt::StoreFull{info->serial};
}

asio::awaitable<Result<v3::ProveOutcome>> unlock_v3(std::shared_ptr<pble::Adapter> adapter,
                                                    std::string peripheral_id, CommandLimits limits,
                                                    std::shared_ptr<abl::ScanSharing> sharing, bool* channel_opened) {
  // Kept because peripheral_id is moved into open_link, while the log line at the end still needs
  // it.
  const std::string id = peripheral_id;
  auto link = co_await abl::open_link(std::move(adapter), std::move(peripheral_id), limits.link, std::move(sharing));
  if (!link) co_return fail(link.error());
  auto& peripheral = *link->peripheral;

  // Releases the link but knows nothing of the key. A path that leaves after the key was loaded
  // has to wipe it first, as the notifications failure does.
  auto failed = [&](std::string error) -> asio::awaitable<Result<v3::ProveOutcome>> {
    co_await release(*link);
    co_return fail(std::move(error));
  };

  auto info = co_await abl::read_device_info_within(link->peripheral, limits.device_info);
  if (!info) co_return co_await failed(info.error());
  if (auto refusal = abl::auth_model_refusal(info->auth_model)) co_return co_await failed(std::move(*refusal));

  // Looked up before any request, so a missing key leaves channel_opened false and the service's
  // session intact.
  auto key = co_await enrollment_store::get_key_async(info->serial);
  if (!key) co_return co_await failed(key.error());
  // `key` has two layers: the outer one is a failed lookup, the inner one an entry that does not
  // exist. Only the second means that enrollment is needed.
  if (!*key) {
    co_await release(*link);
    co_return v3::ProveOutcome::NeedsEnrollment;
  }
  auto stream = co_await peripheral.notifications();
  if (!stream) {
    OPENSSL_cleanse(key->value().data(), key->value().size());
    co_return co_await failed("notifications: " + stream.error());
  }
  // Set before the attempt, so it is true even when open_channel fails: a lost reply does not
  // prove that the controller kept its earlier channel.
  if (channel_opened) *channel_opened = true;
  auto channel = co_await open_channel(peripheral, **stream, limits.reply);
  // A placeholder, since Result needs a value; each of the three branches below overwrites it.
  // They assign instead of returning so that all of them reach the wipe and the release.
  Result<v3::ProveOutcome> outcome = fail(std::string());
  if (!channel) {
    outcome = fail(channel.error());
  } else if (auto subscribed = co_await subscribe_auth(peripheral); !subscribed) {
    outcome = fail(subscribed.error());
  } else {
    outcome = co_await prove(peripheral, **stream, *channel, **key, limits.reply);
  }
  // Comes before the release, so the key is not held in memory while the disconnect is awaited.
  OPENSSL_cleanse(key->value().data(), key->value().size());
  co_await release(*link);

  // Only logs; the outcome goes back unchanged. NeedsEnrollment at this point can only come from
  // the controller's answer, because a missing key returned earlier.
  if (outcome && *outcome == v3::ProveOutcome::NeedsEnrollment) {
    log::err("auth-v3", "unlock_v3(" + id + "): the controller refused the stored key for " + info->serial +
                            "; the key stays in the store until the device is paired again");
  }
  co_return outcome;
}

// --- Commands

asio::awaitable<Result<DeviceAuthProbe>> probe_device_auth(DeviceService service, std::string peripheral_id) {
  auto adapter = co_await adapter_of(service);
  if (!adapter) co_return fail(adapter.error());
  // *adapter is a shared_ptr, so this picks the sequence overload and does not recurse. The id is
  // passed as a copy because the log line below uses it again.
  auto result = co_await probe_device_auth(*adapter, peripheral_id, command_limits(service.limits()),
                                           scan_sharing(service));
  log::err("auth", "probe_device_auth(" + peripheral_id + ") -> " + describe(result));
  co_return result;
}

asio::awaitable<Result<V3AdoptResult>> adopt_v3(DeviceService service, std::string peripheral_id,
                                                std::string peer_label) {
  log::err("auth-v3", "adopt_v3(" + peripheral_id + ", " + peer_label + ")");
  auto adapter = co_await adapter_of(service);
  if (!adapter) co_return fail(adapter.error());
  bool channel_opened = false;
  auto result = co_await adopt_v3(*adapter, peripheral_id, command_limits(service.limits()), scan_sharing(service),
                                  &channel_opened);
  // Depends on the flag and not on the result: a failed or not pairable attempt may have replaced
  // the service's channel just as a successful one does.
  if (channel_opened) drop_replaced_service_session(service, peripheral_id);
  log::err("auth-v3", "adopt_v3 result: " + describe(result));
  // Only a stored enrollment changes the managed devices. NotPairable and StoreFull are successful
  // results too, hence the test on the alternative.
  if (result && std::holds_alternative<adopt::Enrolled>(*result)) {
    (void)service.mark_device_adopted(peripheral_id,
                                      peer_label.empty() ? std::nullopt : std::optional<std::string>(peer_label));
    // Follows the mark so that the change is made first, and is sent even when marking failed.
    service.emit_snapshot();
  }
  co_return result;
}

asio::awaitable<Result<std::vector<abl::AdoptionCandidate>>> adoption_scan(DeviceService service,
                                                                          std::optional<std::uint64_t> timeout_secs) {
  const std::uint64_t t = timeout_secs.value_or(4);
  log::err("adopt-cmd", "adoption_scan(timeout=" + std::to_string(t) + "s) invoked");
  // Does the work of adapter_of by hand, because a null adapter gets its own log line here.
  auto adapter = co_await service.get_adapter();
  if (!adapter) co_return fail(adapter.error());
  if (!*adapter) {
    log::err("adopt-cmd", "adoption_scan: NO ADAPTER");
    co_return fail(std::string(kNoAdapter));
  }
  log::err("adopt-cmd", "adoption_scan: adapter acquired, calling scan_for_zelvo");
  auto found = co_await abl::scan_for_zelvo(*adapter, t, scan_sharing(service));
  if (!found) {
    log::err("adopt-cmd", "adoption_scan: ERR " + found.error());
    co_return fail(found.error());
  }
  // Builds the log text only; the candidates are returned as found. A device named A1 at -60
  // followed by one with neither value gives [(Some("A1"), Some(-60)), (None, None)].
  std::string pairs = "[";
  for (std::size_t i = 0; i < found->size(); ++i) {
    const auto& c = (*found)[i];
    if (i > 0) pairs += ", ";
    pairs += "(" + (c.name ? "Some(" + in_quotes(*c.name) + ")" : std::string("None")) + ", " +
             (c.rssi ? "Some(" + std::to_string(*c.rssi) + ")" : std::string("None")) + ")";
  }
  pairs += "]";
  log::err("adopt-cmd", "adoption_scan: found " + std::to_string(found->size()) + " candidate(s): " + pairs);
  co_return found;
}

asio::awaitable<Result<v3::ProveOutcome>> unlock_v3(DeviceService service, std::string peripheral_id) {
  auto adapter = co_await adapter_of(service);
  if (!adapter) co_return fail(adapter.error());
  bool channel_opened = false;
  auto result = co_await unlock_v3(*adapter, peripheral_id, command_limits(service.limits()), scan_sharing(service),
                                   &channel_opened);
  // Needed after an Authorized outcome as well: the proof ran over this command's own channel, not
  // over the one the service holds.
  if (channel_opened) drop_replaced_service_session(service, peripheral_id);
  log::err("auth-v3", "unlock_v3(" + peripheral_id + ") -> " + describe(result));
  co_return result;
}

}  // namespace zelvo::adoption::v3_session
