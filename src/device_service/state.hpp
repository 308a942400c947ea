#pragma once

// The device service's mutable state. Only DeviceService::with_ble_state (and
// the few holders its header names) change it, one short change at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adoption/channel/secure_channel.hpp"
#include "models/ble_device_session.hpp"
#include "models/ble_scan_snapshot.hpp"
#include "platform/common/bytes.hpp"
#include "platform/runtime/mpsc.hpp"
#include "v1_transport/json_object_tracker.hpp"

namespace zelvo::device_service {

using models::BleConnectionState;
using models::BleDeviceSession;
using models::BleDeviceStatus;
using models::BleScanSnapshot;
using models::CommandEnd;
using models::EndCause;
using models::SentCommand;

// How many of a device's ends the snapshot lists.
inline constexpr std::size_t kRecentEnds = 16;

// One device's commands as the page follows them: the one pending with its
// number, the counts and the recent ends. Kept by device id beside the
// sessions, so that a session rebuilt by a scan, dropped by a sync or cleared
// with a lost adapter never starts them again.
struct CommandLedger {
  std::optional<SentCommand> pending;
  // The pending command's status word came before its reply completed: no
  // status is owed once the reply does.
  bool pending_status_seen = false;
  std::uint64_t reply_count = 0;
  std::uint64_t end_count = 0;
  std::optional<std::uint64_t> last_reply_seq;
  std::deque<CommandEnd> recent_ends;  // oldest first, at most kRecentEnds
  // An ERROR that came while nothing was pending: the command being written
  // takes it, as it takes an early OK.
  bool early_error = false;
  // A command that expected data ended without its whole reply (replaced,
  // timed out, cut by a status inside it so that it could not be read, or
  // given up for its size): the controller may still be sending it, so the
  // next legacy write waits for the device to go quiet first.
  bool quiet_owed = false;
};

// The stage of a legacy staged upload that awaits its acknowledgement.
struct SetShowUploadStage {
  enum class Kind { begin, chunk, end, cancel };
  Kind kind = Kind::begin;
  std::uint32_t index = 0;  // chunk number, counted from 0

  // "begin", "chunk {index}", "end" or "cancel".
  std::string label() const;
  friend bool operator==(const SetShowUploadStage&, const SetShowUploadStage&) = default;
};

// How a stage ended: acknowledged with a text, or failed with an error text.
struct SetShowUploadOutcome {
  bool acknowledged = false;
  std::string text;
  // Who failed it: the controller's refusal, or the reply given up for its size.
  EndCause cause = EndCause::device;
  friend bool operator==(const SetShowUploadOutcome&, const SetShowUploadOutcome&) = default;
};

// One device's staged show upload over the legacy text path.
struct SetShowUploadTracker {
  std::optional<SetShowUploadStage> stage;  // none before the first stage
  std::string command;                      // empty counts as "SET_SHOW"
  std::optional<std::string> last_data;
  std::optional<std::string> last_status;
  std::optional<SetShowUploadOutcome> outcome;  // taken by the waiting sender
};

// A device's secure channel with the lock held around one seal or open.
struct LockedSecureChannel {
  explicit LockedSecureChannel(adoption::channel::SecureChannel c) : channel(std::move(c)) {}
  std::mutex mutex;
  adoption::channel::SecureChannel channel;
};

// Where the notification listener hands one device's opened frames to the one
// task waiting for them. Replacing a route closes the previous one.
using FrameRoute = platform::runtime::MpscSender<Bytes>;

// The capacity of a route's queue: routes never make the listener wait, and a
// reply is a handful of frames. A command route that fills up is dropped and
// its exchange failed at once: a frame lost from a reply cannot be made good.
inline constexpr std::size_t kRouteCapacity = 1024;

// Device id -> the connection generation on which its Session::Start was
// answered with result 0. A mark of an older generation does not count.
using SessionStartedMarks = std::unordered_map<std::string, std::uint64_t>;

struct BleServiceState {
  std::string last_event;
  std::vector<BleDeviceSession> sessions;
  std::unordered_map<std::string, std::string> response_buffers;
  // How far each device's text reply, and the data that overtook its command
  // (the session's early data), have been read as JSON: a notification costs
  // its own bytes, never the whole buffer's again.
  std::unordered_map<std::string, v1_transport::JsonObjectTracker> response_trackers;
  std::unordered_map<std::string, v1_transport::JsonObjectTracker> early_data_trackers;
  std::unordered_map<std::string, Bytes> msgpack_buffers;
  // Devices whose last legacy reply was completed by its data before its status
  // word came: that status is still on its way and belongs to that reply, not
  // to a command sent since.
  std::unordered_set<std::string> legacy_status_owed;
  // A legacy controller answers every write with a status word, in the order
  // the writes reached it. A quick write awaits nothing, so its status could
  // be taken for the pending command's. The quick writes whose status has not
  // come yet are kept with their numbers, and so is the number of the last
  // legacy command, to tell whose status comes next.
  std::unordered_map<std::string, std::uint64_t> legacy_command_numbers;
  std::unordered_map<std::string, std::deque<SentCommand>> quick_status_owed;
  // Devices with a legacy command written but not yet marked pending.
  std::unordered_set<std::string> legacy_sends_in_flight;
  std::unordered_map<std::string, SetShowUploadTracker> set_show_uploads;
  // Device id -> the connection generation its running listener was started on,
  // so that a listener of an older link can tell a newer registration from its own.
  std::unordered_map<std::string, std::uint64_t> notification_listeners;
  std::unordered_set<std::string> v3_authorized;
  std::unordered_map<std::string, std::shared_ptr<LockedSecureChannel>> v3_channels;
  std::unordered_set<std::string> pin_required_device_ids;
  std::unordered_map<std::string, std::uint64_t> connection_generations;  // absent counts as 0
  std::unordered_set<std::string> managed_device_ids;
  std::unordered_map<std::string, std::string> managed_device_names;  // name -> id
  std::unordered_set<std::string> connecting_device_ids;
  // Device id -> the number of its latest connect attempt, moved on by each
  // attempt and by a removal: an attempt that ends under another number files
  // nothing of its end.
  std::unordered_map<std::string, std::uint64_t> connect_attempts;
  std::map<std::string, std::string> device_id_migrations;  // old id -> new id; only grows
  std::optional<std::filesystem::path> persistence_path;    // set at construction, never changed
  std::unordered_map<std::string, FrameRoute> v1_command_routes;
  // Which registration each command route belongs to, so that a waiter that
  // gives up removes its own route and never a newer one.
  std::unordered_map<std::string, std::uint64_t> v1_command_route_tokens;
  // Registrations whose route (command or session) the listener dropped because
  // its queue was full: their waiter fails the exchange instead of reading on.
  std::unordered_set<std::uint64_t> v1_overflowed_route_tokens;
  std::unordered_map<std::string, FrameRoute> v1_session_routes;
  // As v1_command_route_tokens, for the Session::Start routes.
  std::unordered_map<std::string, std::uint64_t> v1_session_route_tokens;
  std::unordered_set<std::string> v1_sessions_established;
  std::unordered_set<std::string> subscribed_device_ids;
  std::unordered_map<std::string, CommandLedger> command_ledgers;
  // The last number a command took: one sequence for every route and device.
  std::uint64_t last_command_seq = 0;
  // When each device's last legacy status or data notification came.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_legacy_notification;
  // When each device's last frame on the secure Command characteristic came,
  // whether a request took it or not.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_secure_command_frame;
  std::uint32_t scan_request_count = 0;
  bool is_scanning = false;
  bool transport_ready = false;
  // Moves with every change made through DeviceService::with_ble_state (a
  // reader's access leaves it), so an equal revision means an equal snapshot.
  // Never 0: that is what a poller holding no snapshot asks with.
  std::uint64_t revision = 1;
};

// The front end's view of the state; taken while the state lock is held.
BleScanSnapshot snapshot(const BleServiceState& state);

// The first session whose device id equals `device_id` exactly, or null.
BleDeviceSession* find_session(BleServiceState& state, std::string_view device_id);
const BleDeviceSession* find_session(const BleServiceState& state, std::string_view device_id);

// The sessions as the front end sees them: each with its device's counts,
// ends and pending number.
std::vector<BleDeviceSession> projected_sessions(const BleServiceState& state);

// The next number of a command sent to any device.
std::uint64_t next_command_seq(BleServiceState& state);

CommandLedger& command_ledger(BleServiceState& state, const std::string& device_id);

// The number of the device's pending command, if one is pending.
std::optional<std::uint64_t> pending_seq(const BleServiceState& state, const std::string& device_id);

// The command numbered `seq` is now the session's pending one.
void set_pending(BleServiceState& state, BleDeviceSession& session, std::uint64_t seq, std::string command);

// Records one end of the command numbered `seq` in its device's ledger,
// whether or not it was pending.
void record_end(BleServiceState& state, const std::string& device_id, std::uint64_t seq, std::string command,
                bool ok, EndCause cause, std::string detail = {});

// Ends the session's pending command, if one is pending: it is no longer
// pending (nor its reply being collected), and its end is recorded once with
// the outcome given. Every place that gives up on a pending command without
// its answer ends it here, so the page never waits for an end that is gone.
void end_pending_command(BleServiceState& state, BleDeviceSession& session, bool ok, EndCause cause,
                         std::string detail);

// The same, only while the command numbered `seq` is the one pending: a
// handler never ends a command sent after its own. True when it ended it.
bool end_pending_seq(BleServiceState& state, BleDeviceSession& session, std::uint64_t seq, bool ok, EndCause cause,
                     std::string detail = {});

// The one way a completed (or progress) reply is recorded: the command it
// answers, its text (absent for a bare acknowledgement), the number of the
// command it answers (the pending one's when not given), and one more on the
// reply count.
void record_reply(BleServiceState& state, BleDeviceSession& session, std::string command,
                  std::optional<std::string> payload, std::optional<std::uint64_t> seq = std::nullopt);

// A session about to leave the list (a sync no longer lists it, the adapter
// went, it moved to a new id): its pending command ends as `link` and the marks
// owed to its last replies go, so that nothing of this link is taken for the
// next one's.
void end_dropped_session(BleServiceState& state, BleDeviceSession& session, const std::string& detail);

// A restored managed device before the adapter has reported it.
BleDeviceSession managed_placeholder_session(std::string device_id, std::optional<std::string> name);

}  // namespace zelvo::device_service
