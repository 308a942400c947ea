/*
 * Keeps the record of which command a device is busy with and how earlier ones ended. Sessions
 * hold the visible pending name and last reply, while a ledger per device id holds the numbers,
 * recent ends and counts; the functions that start, end or answer a command update the two
 * together. Snapshots join them again on copies of the sessions. The code works on a state passed
 * in by reference and takes no lock, so the caller must hold the state for the whole call.
 */
#include "device_service/state.hpp"

#include "device_service/legacy_notifications.hpp"

#include <algorithm>
#include <utility>

namespace zelvo::device_service {

std::string SetShowUploadStage::label() const {
  switch (kind) {
    case Kind::chunk:
      return "chunk " + std::to_string(index);
    case Kind::end:
      return "end";
    case Kind::cancel:
      return "cancel";
    case Kind::begin:
      break;
  }
  return "begin";
}

namespace {

// Clears the projected fields first, so a device without a ledger shows zero counts and no ends,
// whatever the stored session carried.
void project_commands(const BleServiceState& state, BleDeviceSession& session) {
  session.pending.reset();
  session.recent_ends.clear();
  session.last_end.reset();
  session.reply_count = 0;
  session.end_count = 0;
  session.last_response_seq.reset();
  const auto found = state.command_ledgers.find(session.device_id);
  if (found == state.command_ledgers.end()) return;
  const CommandLedger& ledger = found->second;
  session.reply_count = ledger.reply_count;
  session.end_count = ledger.end_count;
  session.recent_ends.assign(ledger.recent_ends.begin(), ledger.recent_ends.end());
  if (!ledger.recent_ends.empty()) session.last_end = ledger.recent_ends.back();
  // The ledger's pending entry and last reply number are shown only while the session itself has a
  // pending command or a last reply, so a leftover entry stays hidden.
  if (session.pending_command) session.pending = ledger.pending;
  if (session.last_response_command) session.last_response_seq = ledger.last_reply_seq;
}

}  // namespace

std::vector<BleDeviceSession> projected_sessions(const BleServiceState& state) {
  std::vector<BleDeviceSession> out = state.sessions;
  for (auto& session : out) project_commands(state, session);
  return out;
}

BleScanSnapshot snapshot(const BleServiceState& state) {
  BleScanSnapshot out;
  out.is_scanning = state.is_scanning;
  out.transport_ready = state.transport_ready;
  out.scan_request_count = state.scan_request_count;
  out.pending_session_count = static_cast<std::uint64_t>(
      std::ranges::count_if(state.sessions, [](const auto& s) { return s.pending_command.has_value(); }));
  out.last_event = state.last_event;
  out.discovered_devices = projected_sessions(state);
  out.device_id_migrations = state.device_id_migrations;
  out.pin_required_device_ids.assign(state.pin_required_device_ids.begin(), state.pin_required_device_ids.end());
  return out;
}

// The result points into state.sessions: adding or removing sessions can invalidate it, and it
// must not outlive the state access.
BleDeviceSession* find_session(BleServiceState& state, std::string_view device_id) {
  auto it = std::ranges::find_if(state.sessions, [&](const auto& s) { return s.device_id == device_id; });
  return it == state.sessions.end() ? nullptr : &*it;
}

const BleDeviceSession* find_session(const BleServiceState& state, std::string_view device_id) {
  auto it = std::ranges::find_if(state.sessions, [&](const auto& s) { return s.device_id == device_id; });
  return it == state.sessions.end() ? nullptr : &*it;
}

std::uint64_t next_command_seq(BleServiceState& state) { return ++state.last_command_seq; }

// Creates an empty ledger on first use; the read-only lookups use find instead and add nothing.
CommandLedger& command_ledger(BleServiceState& state, const std::string& device_id) {
  return state.command_ledgers[device_id];
}

std::optional<std::uint64_t> pending_seq(const BleServiceState& state, const std::string& device_id) {
  const auto found = state.command_ledgers.find(device_id);
  if (found == state.command_ledgers.end() || !found->second.pending) return std::nullopt;
  return found->second.pending->seq;
}

// Replaces an earlier pending command silently; a caller that wants its end recorded must end it
// first.
void set_pending(BleServiceState& state, BleDeviceSession& session, std::uint64_t seq, std::string command) {
  CommandLedger& ledger = command_ledger(state, session.device_id);
  session.pending_command = command;
  ledger.pending = SentCommand{seq, std::move(command)};
  ledger.pending_status_seen = false;
}

void record_end(BleServiceState& state, const std::string& device_id, std::uint64_t seq, std::string command,
                bool ok, EndCause cause, std::string detail) {
  CommandLedger& ledger = command_ledger(state, device_id);
  // Given up, cut short or refused before its reply was all there: the rest
  // of that reply may still be on its way.
  const bool reply_may_follow = cause == EndCause::replaced || cause == EndCause::timeout ||
                                cause == EndCause::unreadable || cause == EndCause::oversized;
  // The command name has to be looked at here, before it is moved into the record below.
  if (reply_may_follow && command_expects_data_response(command)) {
    ledger.quiet_owed = true;
  }
  ledger.recent_ends.push_back(CommandEnd{seq, std::move(command), ok, cause, std::move(detail)});
  while (ledger.recent_ends.size() > kRecentEnds) ledger.recent_ends.pop_front();
  // Also counts the ends trimmed from the list, so it goes on rising once the list has reached
  // kRecentEnds.
  ++ledger.end_count;
}

void end_pending_command(BleServiceState& state, BleDeviceSession& session, bool ok, EndCause cause,
                         std::string detail) {
  session.buffered_response_kind.reset();
  // Both halves are emptied before anything is recorded, and a session with nothing pending adds
  // no end.
  auto pending = std::exchange(session.pending_command, std::nullopt);
  CommandLedger& ledger = command_ledger(state, session.device_id);
  auto numbered = std::exchange(ledger.pending, std::nullopt);
  ledger.pending_status_seen = false;
  if (!pending) return;
  // The ledger's number is used only if its name matches the session's. With "A" pending in the
  // session and "B" as 7 in the ledger, the end is recorded as 0.
  const std::uint64_t seq = numbered && numbered->command == *pending ? numbered->seq : 0;
  record_end(state, session.device_id, seq, std::move(*pending), ok, cause, std::move(detail));
}

bool end_pending_seq(BleServiceState& state, BleDeviceSession& session, std::uint64_t seq, bool ok, EndCause cause,
                     std::string detail) {
  // An absent number compares unequal to seq, so a missing ledger entry also gives false. The
  // check keeps a late finisher from ending a newer command.
  if (!session.pending_command || pending_seq(state, session.device_id) != seq) return false;
  end_pending_command(state, session, ok, cause, std::move(detail));
  return true;
}

void record_reply(BleServiceState& state, BleDeviceSession& session, std::string command,
                  std::optional<std::string> payload, std::optional<std::uint64_t> seq) {
  CommandLedger& ledger = command_ledger(state, session.device_id);
  // Without a given number the reply is credited to the pending command, so it must be recorded
  // before that command is ended, which clears the entry.
  if (!seq && ledger.pending) seq = ledger.pending->seq;
  session.last_response_command = std::move(command);
  session.last_response_payload = std::move(payload);
  ledger.last_reply_seq = seq;
  ++ledger.reply_count;
}

void end_dropped_session(BleServiceState& state, BleDeviceSession& session, const std::string& detail) {
  const std::string& id = session.device_id;
  state.legacy_status_owed.erase(id);
  state.quick_status_owed.erase(id);
  state.set_show_uploads.erase(id);
  state.response_buffers.erase(id);
  state.msgpack_buffers.erase(id);
  command_ledger(state, id).early_error = false;
  // An idle session loses its buffers and owed marks but gets no end.
  if (session.pending_command) end_pending_command(state, session, false, EndCause::link, detail);
}

BleDeviceSession managed_placeholder_session(std::string device_id, std::optional<std::string> name) {
  BleDeviceSession session;
  session.device_id = std::move(device_id);
  session.name = std::move(name);
  session.status = BleDeviceStatus::managed;
  return session;
}

}  // namespace zelvo::device_service
