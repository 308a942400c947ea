// Feeds a run of notifications from a legacy text controller to the session
// they belong to. Each record of the input is a form byte and a length (two
// bytes, little-endian), then that many bytes:
//   form % 4 == 0: the page sends a command: the word (upper-cased, trimmed)
//                  from the first byte of the record, picked from a table that
//                  holds chunked, single-data, no-data and upload words;
//   form % 4 == 1: a status notification with the record as its text;
//   otherwise:     a data notification with the record as its bytes, taken as
//                  text when it is UTF-8 and as MessagePack otherwise, as the
//                  listener takes it.
// The reply buffers never hold more than their limit and the reply count
// never falls. The text data records, run together, are also followed by a
// JSON object tracker, whose verdict must be the whole-text check's after
// every record.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device_service/legacy_notifications.hpp"
#include "device_service/state.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/log/log.hpp"
#include "v1_transport/json_object_tracker.hpp"

namespace {

namespace ds = zelvo::device_service;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kId = "leg-1";
constexpr std::size_t kLimit = 2048;

constexpr std::array<std::string_view, 10> kWords = {
    "GET_SYSTEM", "LIST_FILES",   "GET_SHOW", "GET_WIFI", "GET_STORAGE",
    "OTA_BEGIN",  "OUTPUT_ON",    "REBOOT",   "SET_SHOW", "DOWNLOAD_FILE",
};

std::size_t buffered(const ds::BleServiceState& state) {
  std::size_t total = 0;
  if (auto it = state.response_buffers.find(kId); it != state.response_buffers.end()) total += it->second.size();
  if (auto it = state.msgpack_buffers.find(kId); it != state.msgpack_buffers.end()) total += it->second.size();
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    zelvo::platform::log::set_sink([](zelvo::platform::log::Stream, std::string_view) {});
    return true;
  }();
  (void)quiet;

  ds::BleServiceState state;
  state.sessions.push_back(ds::BleDeviceSession{.device_id = kId, .name = "Stage left"});
  const ds::LegacyReplyLimits limits{.max_reply_bytes = kLimit};
  std::uint64_t replies = 0;
  std::string text;
  zelvo::v1_transport::JsonObjectTracker tracker;

  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t form = data[at];
    const std::size_t length = data[at + 1] | std::size_t{data[at + 2]} << 8;
    at += 3;
    const std::size_t n = length < size - at ? length : size - at;
    const std::string_view record(reinterpret_cast<const char*>(data + at), n);
    at += n;

    ds::BleDeviceSession* session = ds::find_session(state, kId);
    check(session != nullptr);
    switch (form % 4) {
      case 0:
        // What a send does to the session before its write.
        if (session->pending_command) {
          ds::end_pending_command(state, *session, false, ds::EndCause::replaced, "replaced");
        }
        ds::set_pending(state, *session, ds::next_command_seq(state),
                        std::string(kWords[(n == 0 ? 0 : static_cast<std::uint8_t>(record[0])) % kWords.size()]));
        session->last_response_payload.reset();
        break;
      case 1:
        ds::apply_status_notification(state, kId, record, limits);
        break;
      default:
        if (zelvo::platform::encoding::is_valid_utf8(record)) {
          ds::apply_data_notification(state, kId, record, limits);
          text.append(record);
          check(tracker.update(text) == ds::looks_like_complete_json(text));
          if (text.size() > kLimit || tracker.complete() || tracker.hopeless()) {
            text.clear();
            tracker = {};
          }
        } else {
          auto& buffer = state.msgpack_buffers[kId];
          buffer.insert(buffer.end(), record.begin(), record.end());
          ds::apply_msgpack_data_arrived(state, kId, limits);
        }
        break;
    }
    session = ds::find_session(state, kId);
    check(session != nullptr);
    check(buffered(state) <= kLimit);
    // The counts never go back, and the number shown pending is the
    // pending command's own.
    const auto& ledger = ds::command_ledger(state, kId);
    check(ledger.reply_count >= replies);
    replies = ledger.reply_count;
    check(session->pending_command.has_value() == ledger.pending.has_value());
    check(!ledger.pending || ledger.pending->command == *session->pending_command);
  }
  return 0;
}
