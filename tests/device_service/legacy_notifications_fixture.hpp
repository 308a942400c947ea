#pragma once

// One named legacy device under the legacy notification handlers, and the log
// lines they write: the fixture of the legacy notification suites.

#include "device_service/legacy_notifications.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/hex.hpp"
#include "platform/log/log.hpp"
#include "v1_transport/command_text.hpp"

namespace zelvo::device_service::test {

inline constexpr const char* kId = "dev-1";

inline models::CommandEnd ended(std::string word, bool ok, std::string detail, EndCause cause = EndCause::device) {
  return models::CommandEnd{0, std::move(word), ok, cause, std::move(detail)};
}

inline Bytes hex(std::string text) {
  std::erase(text, ' ');
  return platform::encoding::hex_decode(text).value();
}

// One named legacy device and the log lines the handlers write.
class LegacyNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh();
    platform::log::set_sink([this](platform::log::Stream, std::string_view line) { lines.emplace_back(line); });
  }

  // Back to the one session and no log lines, for each row of a table.
  void fresh() {
    state = {};
    state.sessions.push_back(BleDeviceSession{.device_id = kId, .name = "Stage left"});
    lines.clear();
  }
  void TearDown() override { platform::log::set_sink({}); }

  BleDeviceSession& session() { return *find_session(state, kId); }

  // What a send does before its write: the command, numbered, is pending.
  std::uint64_t pend(std::string word) {
    const std::uint64_t seq = next_command_seq(state);
    set_pending(state, session(), seq, std::move(word));
    return seq;
  }
  const CommandLedger& ledger() { return command_ledger(state, kId); }
  // The last end without its number, for the rows that only ask how it ended.
  std::optional<models::CommandEnd> last_end() {
    if (ledger().recent_ends.empty()) return std::nullopt;
    auto end = ledger().recent_ends.back();
    end.seq = 0;
    return end;
  }

  void status(std::string_view text) { apply_status_notification(state, kId, text); }
  void data(std::string_view text, const LegacyReplyLimits& limits = {}) {
    apply_data_notification(state, kId, text, limits);
  }
  // What the listener does with a data notification that is not UTF-8 text.
  void msgpack(const Bytes& bytes, const LegacyReplyLimits& limits = {}) {
    auto& buffer = state.msgpack_buffers[kId];
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    apply_msgpack_data_arrived(state, kId, limits);
  }

  bool logged(std::string_view line) const { return std::ranges::find(lines, line) != lines.end(); }

  BleServiceState state;
  std::vector<std::string> lines;
};

}  // namespace zelvo::device_service::test
