// Feeds a run of notifications from a legacy text controller to the session
// they belong to, through the listener's own handling of each one. Each record
// of the input is a form byte and a length (two bytes, little-endian), then
// that many bytes:
//   form % 4 == 0: the page sends a command: the word (upper-cased, trimmed)
//                  from the first byte of the record, picked from a table that
//                  holds chunked, single-data, no-data and upload words;
//   form % 4 == 1: a status notification with the record as its text;
//   form % 4 == 2: a data notification with the record as its bytes, classed
//                  text or MessagePack as the listener classes it;
//   form % 4 == 3: a whole reply on a session of its own: the first byte says
//                  text or MessagePack and how many cuts, the next bytes where
//                  the cuts fall, the rest the reply's content. Sent cut there
//                  and ended by its OK, it must arrive equal to what was sent.
// The reply buffers never hold more than their limit and the reply count
// never falls. The text data records, run together, are also followed by a
// JSON object tracker, whose verdict must be the whole-text check's after
// every record while they are UTF-8.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <vector>

#include "device_service/known_devices.hpp"
#include "device_service/legacy_notifications.hpp"
#include "device_service/listener.hpp"
#include "device_service/state.hpp"
#include "v1_transport/msgpack_reply.hpp"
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

// What the listener does with one legacy notification, the conversion of a
// MessagePack reply it finished included.
void notify(ds::BleServiceState& state, std::string_view uuid, zelvo::ByteView value, std::size_t limit) {
  auto applied = ds::apply_notification(
      state, kId, zelvo::platform::ble::Notification{std::string(uuid), zelvo::Bytes(value.begin(), value.end())}, limit);
  if (auto& taken = applied.msgpack_reply) {
    ds::finish_msgpack_reply(state, *taken, zelvo::v1_transport::decode_msgpack_buffer(taken->bytes, taken->max_text));
  }
}

// A whole reply, cut where the record says, arrives as it was sent.
void whole_reply(std::string_view record) {
  if (record.empty()) return;
  const auto flags = static_cast<std::uint8_t>(record[0]);
  const bool msgpack = (flags & 1) != 0;
  const std::size_t cuts = std::min<std::size_t>((flags >> 1) & 0x0f, record.size() - 1);
  const std::string_view where = record.substr(1, cuts);
  const std::string_view content = record.substr(1 + cuts);
  nlohmann::json value = {{"name", zelvo::platform::encoding::utf8_lossy(content)}, {"steps", nlohmann::json::array()}};
  for (const char c : content.substr(0, 16)) value["steps"].push_back(static_cast<std::uint8_t>(c) * 257);
  const std::string text = value.dump();
  const zelvo::Bytes sent = msgpack ? zelvo::Bytes(nlohmann::json::to_msgpack(value)) : zelvo::Bytes(text.begin(), text.end());

  ds::BleServiceState state;
  state.sessions.push_back(ds::BleDeviceSession{.device_id = kId, .name = "Stage left"});
  ds::set_pending(state, *ds::find_session(state, kId), ds::next_command_seq(state), "GET_SHOW");
  std::vector<std::size_t> at{0};
  for (const char c : where) {
    // Each cut somewhere after the one before; never an empty piece, which ends a text reply.
    const std::size_t left = sent.size() - at.back();
    if (left < 2) break;
    at.push_back(at.back() + 1 + static_cast<std::uint8_t>(c) % (left - 1));
  }
  at.push_back(sent.size());
  const std::size_t limit = sent.size() * 4 + 1024;
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    notify(state, zelvo::device_service::gatt::legacy_data,
           zelvo::ByteView(sent).subspan(at[i], at[i + 1] - at[i]), limit);
  }
  const std::string ok = "OK";
  notify(state, zelvo::device_service::gatt::legacy_status, zelvo::ByteView(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size()),
         limit);

  const auto* session = ds::find_session(state, kId);
  check(session != nullptr && !session->pending_command);
  const auto& ledger = ds::command_ledger(state, kId);
  check(!ledger.recent_ends.empty() && ledger.recent_ends.back().ok);
  check(session->last_response_payload.has_value());
  if (msgpack) {
    check(nlohmann::json::parse(*session->last_response_payload, nullptr, false) == value);
  } else {
    check(*session->last_response_payload == text);
  }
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
      case 2: {
        const zelvo::ByteView bytes(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
        const bool as_text = !ds::legacy_data_is_msgpack(state, kId, bytes);
        notify(state, zelvo::device_service::gatt::legacy_data, bytes, limits.max_reply_bytes);
        if (as_text) {
          text.append(record);
          const bool complete = tracker.update(text);
          if (zelvo::platform::encoding::is_valid_utf8(text)) check(complete == ds::looks_like_complete_json(text));
          if (text.size() > kLimit || tracker.complete() || tracker.hopeless()) {
            text.clear();
            tracker = {};
          }
        }
        break;
      }
      default:
        whole_reply(record);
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
