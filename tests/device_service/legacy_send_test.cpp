// Command texts over the legacy text path to the simulated legacy controller:
// the plain write with its bookkeeping, the refusals, and the staged show upload.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Fault records are written with designated initializers naming only the fault
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "device_service/legacy_notifications.hpp"
#include "device_service/quick.hpp"
#include "devsim/legacy_controller.hpp"
#include "devsim/reply_queue.hpp"
#include "send_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
constexpr const char* kLeg = "leg-1";
// How long a case holds back a write's response to act, or let the controller
// act, before the write is through: long beside what a loaded machine takes to
// carry a notification, and well inside the held cases' write limit.
constexpr auto kHeldResponse = std::chrono::milliseconds(700);

// The legacy controller with every notification after a write's first one held
// back for `rest_after`: the start of a reply overtakes the write's response
// and the rest follows it.
class SplitReplies final : public ble::SimPeripheralModel {
 public:
  SplitReplies(std::shared_ptr<devsim::LegacyController> inner, std::chrono::milliseconds rest_after)
      : inner_(std::move(inner)), later_(rest_after) {}
  ble::PeripheralProperties advertisement() const override { return inner_->advertisement(); }
  std::vector<ble::Service> services() const override { return inner_->services(); }
  void on_connect(ble::SimNotify notify) override {
    inner_->on_connect([this, notify](const ble::Uuid& characteristic, Bytes value) {
      if (first_.exchange(false)) {
        notify(characteristic, std::move(value));
      } else {
        later_.post(notify, {{characteristic, std::move(value)}});
      }
    });
  }
  void on_disconnect() override { inner_->on_disconnect(); }
  Status on_write(const ble::Uuid& characteristic, ByteView value, ble::WriteType type) override {
    first_ = true;
    return inner_->on_write(characteristic, value, type);
  }

 private:
  std::shared_ptr<devsim::LegacyController> inner_;
  std::atomic<bool> first_{true};
  devsim::ReplyQueue later_;
};

class LegacySendTest : public SendTest {
 protected:
  void add_legacy(devsim::LegacyControllerOptions options = {}) {
    legacy = std::make_shared<devsim::LegacyController>(options);
    leg_control = sim->add_peripheral(kLeg, legacy);
    radio_sees_everything();
  }
  Result<BleScanSnapshot> send_leg(const DeviceService& s, std::string text) { return send(s, std::move(text), kLeg); }
  BleDeviceSession leg_session(const DeviceService& s) { return session_of(state_of(s), kLeg); }
  // Starts `text` with the controller silent and the write's response held
  // back, and returns once the controller has the write: from there until the
  // response, the command is written but not yet through. The hold is long and
  // the write limit longer, so a loaded machine neither ends the window before
  // the case acts in it nor runs the write out.
  std::future<Result<BleScanSnapshot>> start_held_write(const DeviceService& s, std::string text) {
    legacy->set_faults({.silent = true});
    leg_control->set_faults({.write_response_delay = kHeldResponse});
    const auto before = legacy->commands().size();
    auto sending = rt.spawn_future(send_ble_command(s, kLeg, text));
    EXPECT_TRUE(eventually([&] {
      const auto got = legacy->commands();
      return got.size() > before && got.back() == text;
    })) << text << " never reached the controller";
    return sending;
  }
  // For the cases whose test thread plays a controller still sending, a piece
  // every 20 ms: a quiet that a loaded machine's pause between two pieces does
  // not reach.
  DeviceService start_sending_wide_quiet() {
    Limits l = send_limits();
    l.legacy_quiet = std::chrono::milliseconds(250);
    l.legacy_quiet_max = std::chrono::seconds(2);
    return start(l);
  }
  DeviceService start_sending_held() {
    Limits l = send_limits();
    l.legacy_write = std::chrono::seconds(4);
    return start(l);
  }
  CommandLedger command_ledger_of(const DeviceService& s) {
    return state(s, [](const BleServiceState& st) {
      const auto found = st.command_ledgers.find(kLeg);
      return found == st.command_ledgers.end() ? CommandLedger{} : found->second;
    });
  }

  std::shared_ptr<devsim::LegacyController> legacy;
  std::shared_ptr<ble::SimPeripheralControl> leg_control;
};

TEST_F(LegacySendTest, ACommandIsWrittenAsTypedAndItsReplyArrivesLater) {
  add_legacy();
  auto s = start_sending();
  auto sent = send_leg(s, "  get_system  ");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(legacy->commands(), std::vector<std::string>{"get_system"});
  ASSERT_TRUE(sent->sent);
  EXPECT_EQ(sent->sent->command, "GET_SYSTEM");
  EXPECT_THAT(sent->last_event, HasSubstr("GET_SYSTEM sent to ZELVO-LEGACY (10 byte(s), with-response write)."));
  ASSERT_TRUE(eventually([&] { return leg_session(s).last_response_payload.has_value(); }));
  const auto session = leg_session(s);
  EXPECT_EQ(session.pending_command, std::nullopt);
  EXPECT_EQ(session.last_response_seq, sent->sent->seq);
  EXPECT_EQ(session.last_end, (models::CommandEnd{sent->sent->seq, "GET_SYSTEM", true, EndCause::device, ""}));
  EXPECT_EQ(session.last_response_command, "GET_SYSTEM");
  EXPECT_EQ(Json::parse(*session.last_response_payload).at("name"), "ZELVO-LEGACY");
  // The send clears the last reply but never lowers the count; the same reply again raises it.
  auto again = send_leg(s, "get_system");
  ASSERT_TRUE(again) << again.error();
  EXPECT_GT(again->sent->seq, sent->sent->seq);
  EXPECT_GE(session_of(*again, kLeg).reply_count, session.reply_count);
  ASSERT_TRUE(eventually([&] { return leg_session(s).reply_count > session.reply_count; }));
  EXPECT_EQ(leg_session(s).last_response_payload, session.last_response_payload) << logs.all();
  EXPECT_TRUE(logs.has(platform::log::Stream::out,
                       "[ble-send] \u2192 GET_SYSTEM to leg-1 (10 bytes, with-response) | get_system"));
}

// A PIN is written to the controller as typed but never into the log.
TEST_F(LegacySendTest, PinsNeverReachTheLog) {
  add_legacy();
  auto s = start_sending();
  for (const std::string text : {"PAIR:482913", "change_pin:482913"}) {
    ASSERT_TRUE(send_leg(s, text)) << text;
    EXPECT_EQ(legacy->commands().back(), text);
  }
  EXPECT_EQ(logs.count_containing("482913"), 0u) << logs.all();
  EXPECT_TRUE(logs.has(platform::log::Stream::out, "[ble-send] \u2192 PAIR to leg-1 (11 bytes, with-response) | <redacted>"))
      << logs.all();
  EXPECT_TRUE(logs.has(platform::log::Stream::out,
                       "[ble-send] \u2192 CHANGE_PIN to leg-1 (17 bytes, with-response) | <redacted>"))
      << logs.all();
}

TEST_F(LegacySendTest, TheWriteTypeFollowsTheCharacteristicsProperties) {
  struct Case {
    std::uint8_t properties;
    std::string type;
  };
  for (const auto& c : std::vector<Case>{{ble::property::write | ble::property::write_without_response, "with-response"},
                                         {ble::property::write_without_response, "without-response"},
                                         {ble::property::write, "with-response"}}) {
    SCOPED_TRACE(c.type);
    use_radio(std::make_shared<ble::SimCentral>(
        ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}));
    add_legacy({.command_properties = c.properties});
    auto s = start_sending();
    auto sent = send_leg(s, "LIST_FILES");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_THAT(sent->last_event, HasSubstr("(10 byte(s), " + c.type + " write)"));
  }
}

// Stack failures: the text with its fixed first phrase, the last event, and
// the ends: the command waiting was given up at the new write's announce, the
// one not written ended by the link or its limit.
TEST_F(LegacySendTest, AFailedOrHungWriteFailsAndEndsByItsCause) {
  struct Case {
    std::string name;
    ble::SimFaults faults;
    std::string text;
    std::string_view phrase;
    EndCause cause;
  };
  const std::vector<Case> cases = {
      {"error", {.write_error = "GATT busy"},
       "Unable to send GET_SYSTEM command (10 byte(s), with-response write): GATT busy", kLinkDown, EndCause::link},
      {"hang", {.write_response_delay = std::chrono::seconds(2)},
       "GET_SYSTEM write timed out after 0.5 second(s) before the BLE stack accepted it (10 byte(s), "
       "with-response write).",
       kTimedOut, EndCause::timeout},
  };
  add_legacy();
  legacy->set_faults({.silent = true});
  auto s = start_sending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiting = send_leg(s, "LIST_FILES");
    ASSERT_TRUE(waiting) << waiting.error();
    leg_control->set_faults(c.faults);
    const auto ends = leg_session(s).end_count;
    EXPECT_EQ(send_leg(s, "GET_SYSTEM"), fail(rejection(c.phrase, c.text)));
    EXPECT_EQ(state_of(s).last_event, c.text);
    const auto session = leg_session(s);
    EXPECT_FALSE(session.pending_command);
    ASSERT_EQ(session.end_count, ends + 2);
    const auto& replaced = session.recent_ends[session.recent_ends.size() - 2];
    EXPECT_EQ(replaced.seq, waiting->sent->seq);
    EXPECT_EQ(replaced.cause, EndCause::replaced);
    EXPECT_GT(session.last_end->seq, waiting->sent->seq);
    EXPECT_EQ(session.last_end, (models::CommandEnd{session.last_end->seq, "GET_SYSTEM", false, c.cause, c.text}));
    leg_control->set_faults({});
  }
}

// A legacy controller keeps one pending command: one sent while another waits
// ends the one waiting, which will never be answered now.
TEST_F(LegacySendTest, ACommandSentWhileAnotherWaitsEndsTheOneWaiting) {
  add_legacy();
  legacy->set_faults({.silent = true});
  auto s = start_sending();
  auto first = send_leg(s, "LIST_FILES");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(leg_session(s).end_count, 0u);
  auto second = send_leg(s, "GET_SYSTEM");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(leg_session(s).pending, second->sent);
  EXPECT_EQ(leg_session(s).end_count, 1u);
  EXPECT_EQ(leg_session(s).last_end,
            (models::CommandEnd{first->sent->seq, "LIST_FILES", false, EndCause::replaced,
                                "LIST_FILES was given up unanswered: GET_SYSTEM was sent to ZELVO-LEGACY before it "
                                "ended."}));
}

// A retry of a command still waiting: the one waiting ends as replaced under
// its own number, and whatever the controller sends from the retry's write on
// is the retry's, also a reply that overtakes the write.
TEST_F(LegacySendTest, ARetryAfterAGiveUpEndsByItsOwnNumber) {
  struct Case {
    const char* name;
    ble::SimFaults faults;
  };
  const Case cases[] = {
      {"answered after its write", {}},
      {"answered before its write is through", {.write_response_delay = std::chrono::milliseconds(100)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_radio(std::make_shared<ble::SimCentral>(
        ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}));
    add_legacy();
    legacy->set_faults({.silent = true});
    auto s = start_sending();
    auto given_up = send_leg(s, "GET_SYSTEM");
    ASSERT_TRUE(given_up) << given_up.error();
    legacy->set_faults({});
    leg_control->set_faults(c.faults);
    auto retry = send_leg(s, "GET_SYSTEM");
    ASSERT_TRUE(retry) << retry.error();
    ASSERT_TRUE(eventually([&] { return leg_session(s).last_response_seq == retry->sent->seq; })) << logs.all();
    const auto session = leg_session(s);
    EXPECT_FALSE(session.pending_command);
    ASSERT_EQ(session.recent_ends.size(), 2u);
    EXPECT_EQ(session.recent_ends[0].seq, given_up->sent->seq);
    EXPECT_EQ(session.recent_ends[0].cause, EndCause::replaced);
    EXPECT_EQ(session.recent_ends[1], (models::CommandEnd{retry->sent->seq, "GET_SYSTEM", true, EndCause::device, ""}));
    EXPECT_EQ(Json::parse(*session.last_response_payload).at("name"), "ZELVO-LEGACY");
  }
}

// An ERROR that overtakes its write is that command's refusal, kept for it as
// an early OK is.
TEST_F(LegacySendTest, AnErrorBeforeTheWriteIsThroughEndsTheCommandWritten) {
  add_legacy();
  auto s = start_sending_held();
  leg_control->set_faults({.write_response_delay = kHeldResponse});
  auto sent = send_leg(s, "OTA_BEGIN:not-an-object");
  ASSERT_TRUE(sent) << sent.error();
  const auto& session = session_of(*sent, kLeg);
  EXPECT_FALSE(session.pending_command);
  EXPECT_EQ(session.last_end, (models::CommandEnd{sent->sent->seq, "OTA_BEGIN", false, EndCause::device,
                                                  "ZELVO-LEGACY reported an error while handling OTA_BEGIN."}));
  EXPECT_FALSE(command_ledger_of(s).early_error);
}

// A write's OK is its end, not a reply to it, whether it overtakes the write or
// follows it: the reply the snapshot names is never the write's, so a read's
// late answer given up meanwhile cannot pass for it either.
TEST_F(LegacySendTest, AWritesOkIsNoReplyWhetherItOvertakesTheWriteOrFollowsIt) {
  add_legacy();
  auto s = start_sending_held();
  for (const bool overtakes : {true, false}) {
    SCOPED_TRACE(overtakes ? "the OK overtakes the write" : "the OK follows the write");
    if (overtakes) {
      leg_control->set_faults({.write_response_delay = kHeldResponse});
    } else {
      leg_control->set_faults({});
      legacy->set_faults({.once = {{.command = "SET_NAME", .latency = std::chrono::milliseconds(300)}}});
    }
    auto sent = send_leg(s, "SET_NAME:During");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return !leg_session(s).pending_command; })) << logs.all();
    const auto session = leg_session(s);
    EXPECT_EQ(session.last_end, (models::CommandEnd{sent->sent->seq, "SET_NAME", true, EndCause::device, ""}));
    EXPECT_NE(session.last_response_seq, sent->sent->seq) << logs.all();
  }
}

// An OK that overtook the write of a read is that read's status: once its data
// completes it, no status is owed, so the next command's ERROR is its own.
TEST_F(LegacySendTest, AnEarlyOkForAReadOwesNoStatusAfterItsData) {
  add_legacy();
  auto s = start_sending_held();
  ASSERT_TRUE(send_leg(s, "LIST_FILES"));  // the link is up before the faults
  ASSERT_TRUE(eventually([&] { return !leg_session(s).pending_command; }));
  ASSERT_TRUE(eventually(
      [&] { return state(s, [](const BleServiceState& st) { return !st.legacy_status_owed.contains(kLeg); }); }));
  const auto notify = [&](bool status, std::string_view text) {
    (void)s.with_ble_state([&](BleServiceState& state) {
      if (status) {
        apply_status_notification(state, kLeg, text);
      } else {
        apply_data_notification(state, kLeg, text);
      }
    });
  };
  auto read = start_held_write(s, "GET_TIME");
  notify(true, "OK");
  auto sent = read.get();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(session_of(*sent, kLeg).pending, sent->sent);  // its data is still to come
  notify(false, R"({"time":"12:00"})");
  EXPECT_EQ(leg_session(s).last_response_seq, sent->sent->seq);

  leg_control->set_faults({});
  auto next = send_leg(s, "SET_VOLUME:3");
  ASSERT_TRUE(next) << next.error();
  notify(true, "ERROR");
  const auto session = leg_session(s);
  EXPECT_FALSE(session.pending_command);
  EXPECT_EQ(session.last_end, (models::CommandEnd{next->sent->seq, "SET_VOLUME", false, EndCause::device,
                                                  "ZELVO-LEGACY reported an error while handling SET_VOLUME."}));
}

// Written, but the session could not be read back: nothing is left to take
// its answer, so it ends there (by the link) rather than never.
TEST_F(LegacySendTest, ACommandWhoseSessionCannotBeReadBackStillEnds) {
  if (over_bluez()) GTEST_SKIP() << "BlueZ reports the connection as a property: reading it cannot fail";
  add_legacy();
  auto s = start_sending_held();
  ASSERT_TRUE(send_leg(s, "LIST_FILES"));  // the link is up before the faults
  ASSERT_TRUE(eventually([&] { return !leg_session(s).pending_command; }));
  const auto ends = leg_session(s).end_count;
  auto sending = start_held_write(s, "GET_SYSTEM");
  leg_control->set_faults({.connection_state_error = "stack gone"});
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with(rejection(kLinkDown, ""))) << sent.error();
  leg_control->set_faults({});
  const auto session = leg_session(s);
  EXPECT_FALSE(session.pending_command);
  ASSERT_EQ(session.end_count, ends + 1);
  EXPECT_EQ(session.last_end->command, "GET_SYSTEM");
  EXPECT_EQ(session.last_end->cause, EndCause::link);
  EXPECT_EQ(rejection(kLinkDown, session.last_end->detail), sent.error());
}

// A controller still sending the reply to a read given up: the retry's write
// waits for it to go quiet and drops what came meanwhile, so that the late
// reply never completes the retry.
TEST_F(LegacySendTest, ALateReplyToAGivenUpReadIsNotTheRetrysReply) {
  add_legacy({.reply_latency = std::chrono::milliseconds(80)});
  auto s = start_sending_wide_quiet();
  legacy->set_faults({.silent = true});
  auto given_up = send_leg(s, "GET_SYSTEM");
  ASSERT_TRUE(given_up) << given_up.error();
  legacy->set_faults({});

  // The late reply, in pieces, as the listener would apply them.
  const std::string late = R"({"name":"LATE","serial":"old"})";
  std::thread controller([&] {
    for (std::size_t at = 0; at < late.size(); at += 4) {
      (void)s.with_ble_state([&](BleServiceState& state) {
        state.last_legacy_notification[kLeg] = std::chrono::steady_clock::now();
        apply_data_notification(state, kLeg, std::string_view(late).substr(at, 4));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (!state(s, [](const BleServiceState& st) { return st.response_buffers.contains(kLeg); })) {
    std::this_thread::yield();
  }
  auto retry = send_leg(s, "GET_SYSTEM");
  controller.join();
  ASSERT_TRUE(retry) << retry.error();
  ASSERT_TRUE(eventually([&] { return leg_session(s).last_response_seq == retry->sent->seq; })) << logs.all();
  EXPECT_EQ(Json::parse(*leg_session(s).last_response_payload).at("name"), "ZELVO-LEGACY");
  EXPECT_EQ(leg_session(s).recent_ends.front().cause, EndCause::replaced);
  EXPECT_GT(logs.count_containing("sent while nothing was pending, before GET_SYSTEM"), 0u) << logs.all();
}

// A MessagePack read that ended before its whole reply came (cut by an OK
// inside it, given up for its size, given up for the retry): the controller
// goes on sending the rest of that reply and its OK. The retry waits for quiet,
// so those bytes never begin the retry's reply, whose first value they would
// otherwise be taken for (a stray number in place of the reply).
struct CutReadCase {
  const char* name;
  EndCause cause;  // how the read ended before the retry
};

class LegacyCutReplyTest : public LegacySendTest, public ::testing::WithParamInterface<CutReadCase> {};

TEST_P(LegacyCutReplyTest, TheRestOfTheCutReplyIsNotTheRetrysReply) {
  const Bytes late = Bytes(nlohmann::json::to_msgpack(Json{{"name", "LATE"}, {"serial", "old manual"}}));
  const std::size_t head = 7;  // the rest starts inside a str, at a byte that reads as a number
  auto arrive = [&](BleServiceState& state, ByteView bytes, const LegacyReplyLimits& limits = {}) {
    state.last_legacy_notification[kLeg] = std::chrono::steady_clock::now();
    auto& buffer = state.msgpack_buffers[kLeg];
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    apply_msgpack_data_arrived(state, kLeg, limits);
  };
  add_legacy({.reply_latency = std::chrono::milliseconds(80)});
  auto s = start_sending_wide_quiet();
  legacy->set_faults({.silent = true});
  auto read = send_leg(s, "GET_SYSTEM:msgpack");
  ASSERT_TRUE(read) << read.error();
  legacy->set_faults({});
  ASSERT_TRUE(s.with_ble_state([&](BleServiceState& state) {
    arrive(state, ByteView(late).first(head));
    if (GetParam().cause == EndCause::unreadable) apply_status_notification(state, kLeg, "OK");
    if (GetParam().cause == EndCause::oversized) {
      arrive(state, ByteView(late).subspan(head, 3), LegacyReplyLimits{.max_reply_bytes = head + 2});
    }
  }));

  // The rest of the old reply and its OK, as the listener would apply them.
  std::thread controller([&] {
    for (std::size_t at = head; at < late.size(); at += 2) {
      (void)s.with_ble_state([&](BleServiceState& state) {
        arrive(state, ByteView(late).subspan(at, std::min<std::size_t>(2, late.size() - at)));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)s.with_ble_state([&](BleServiceState& state) {
      state.last_legacy_notification[kLeg] = std::chrono::steady_clock::now();
      apply_status_notification(state, kLeg, "OK");
    });
  });
  auto retry = send_leg(s, "GET_SYSTEM:msgpack");
  controller.join();
  ASSERT_TRUE(retry) << retry.error();
  ASSERT_TRUE(eventually([&] {
    const auto ends = leg_session(s).recent_ends;
    return std::ranges::any_of(ends, [&](const auto& end) { return end.seq == retry->sent->seq; });
  })) << logs.all();
  const auto session = leg_session(s);
  const auto first = std::ranges::find(session.recent_ends, read->sent->seq, &models::CommandEnd::seq);
  ASSERT_NE(first, session.recent_ends.end());
  EXPECT_EQ(first->cause, GetParam().cause);
  const auto own = std::ranges::find(session.recent_ends, retry->sent->seq, &models::CommandEnd::seq);
  EXPECT_TRUE(own->ok) << own->detail;
  ASSERT_EQ(session.last_response_seq, retry->sent->seq);
  const auto reply = Json::parse(session.last_response_payload.value_or(""), nullptr, false);
  ASSERT_TRUE(reply.is_object()) << session.last_response_payload.value_or("(none)");
  EXPECT_EQ(reply.at("name"), "ZELVO-LEGACY");
}

INSTANTIATE_TEST_SUITE_P(ByHowTheReadEnded, LegacyCutReplyTest,
                         ::testing::Values(CutReadCase{"CutByAnOkInsideIt", EndCause::unreadable},
                                           CutReadCase{"GivenUpForItsSize", EndCause::oversized},
                                           CutReadCase{"GivenUpForTheRetry", EndCause::replaced}),
                         [](const ::testing::TestParamInfo<CutReadCase>& info) { return std::string(info.param.name); });

// The controller answers a quick write with an OK of its own. Sent just before
// a read, that OK reaches the service while the read waits: it must not end
// the read (with an empty reply), which ends with its own data instead.
TEST_F(LegacySendTest, AQuickWritesOkDoesNotEndTheReadSentAfterIt) {
  add_legacy({.reply_latency = std::chrono::milliseconds(100)});
  auto s = start_sending();
  ASSERT_TRUE(send_leg(s, "GET_TIME"));
  ASSERT_TRUE(eventually([&] { return leg_session(s).end_count == 1; }));
  ASSERT_TRUE(eventually([&] {
    return state(s, [](const BleServiceState& st) { return !st.legacy_status_owed.contains(kLeg); });
  }));

  auto quick = run(rt, send_ble_command_quick(s, kLeg, "OUTPUT_ON:1"));
  ASSERT_TRUE(quick) << quick.error();
  auto read = send_leg(s, "GET_SYSTEM");
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(eventually([&] { return leg_session(s).last_response_command == "GET_SYSTEM"; }));
  // Both statuses have come by now: the quick one and the read's trailing one.
  ASSERT_TRUE(eventually([&] {
    return state(s, [](const BleServiceState& st) {
      return !st.quick_status_owed.contains(kLeg) && !st.legacy_status_owed.contains(kLeg);
    });
  }));
  const auto session = leg_session(s);
  // The quick write's ends (handed over, then its status) and the read's own.
  const auto end_of = [&](std::uint64_t seq) {
    std::vector<models::CommandEnd> out;
    for (const auto& end : session.recent_ends) {
      if (end.seq == seq) out.push_back(end);
    }
    return out;
  };
  EXPECT_EQ(end_of(quick->seq), (std::vector<models::CommandEnd>{{quick->seq, "OUTPUT_ON", true, EndCause::sent, ""},
                                                                  {quick->seq, "OUTPUT_ON", true, EndCause::device, ""}}));
  EXPECT_EQ(end_of(read->sent->seq),
            (std::vector<models::CommandEnd>{{read->sent->seq, "GET_SYSTEM", true, EndCause::device, ""}}));
  ASSERT_TRUE(session.last_response_payload);
  EXPECT_EQ(Json::parse(*session.last_response_payload).at("name"), "ZELVO-LEGACY") << logs.all();
  EXPECT_FALSE(session.early_ok);
  EXPECT_FALSE(session.early_data_payload);
}

// A write that times out while the service's state has become unusable: the
// command answers the state's failure rather than a time-out it could not
// record anywhere.
TEST_F(LegacySendTest, AHungWriteWhoseStateChangeFailsAnswersThatFailure) {
  add_legacy();
  legacy->set_faults({.silent = true});
  auto s = start_sending();
  ASSERT_TRUE(send_leg(s, "LIST_FILES"));
  leg_control->set_faults({.write_response_delay = std::chrono::seconds(2)});
  const auto before = legacy->commands().size();
  auto pending = rt.spawn_future(send_ble_command(s, kLeg, "GET_SYSTEM"));
  ASSERT_TRUE(eventually([&] { return legacy->commands().size() > before; }));
  EXPECT_THROW((void)s.with_ble_state([](BleServiceState&) -> int { throw std::runtime_error("broken"); }),
               std::runtime_error);
  EXPECT_EQ(platform::runtime::testing::wait(std::move(pending)), fail(std::string(kStateUnavailable)));
}

// The reply reaches the service before the write's response: the send takes
// it as its own reply at once.
TEST_F(LegacySendTest, AReplyThatOvertookTheWriteCompletesTheCommand) {
  add_legacy();
  auto s = start_sending_held();
  leg_control->set_faults({.write_response_delay = kHeldResponse});
  auto sent = send_leg(s, "GET_SYSTEM");
  ASSERT_TRUE(sent) << sent.error();
  const auto& session = session_of(*sent, kLeg);
  EXPECT_EQ(session.pending_command, std::nullopt);
  EXPECT_EQ(session.last_response_command, "GET_SYSTEM");
  ASSERT_TRUE(session.last_response_payload);
  EXPECT_EQ(Json::parse(*session.last_response_payload).at("name"), "ZELVO-LEGACY");
  EXPECT_EQ(session.early_data_payload, std::nullopt);
  EXPECT_EQ(logs.count_containing("[race] Consumed early_data_payload for GET_SYSTEM"), 1u);
}

// A reply in several notifications overtakes the write whole, or only its
// first part does: either way the command's reply is the whole object, never
// a piece of it (a piece taken for the reply left the page re-asking for the
// controller's settings, seen in the soak).
TEST_F(LegacySendTest, AChunkedReplyThatOvertookTheWriteIsTakenWhole) {
  const devsim::LegacyControllerOptions small_chunks{.chunk_size = 16};
  struct Case {
    const char* id;
    const char* what;
    std::shared_ptr<ble::SimPeripheralModel> model;
  };
  const std::vector<Case> cases = {
      {"leg-whole", "every notification overtakes the write", std::make_shared<devsim::LegacyController>(small_chunks)},
      {"leg-split", "the first notification overtakes the write",
       std::make_shared<SplitReplies>(std::make_shared<devsim::LegacyController>(small_chunks),
                                      std::chrono::milliseconds(150))},
  };
  std::vector<std::shared_ptr<ble::SimPeripheralControl>> controls;
  for (const auto& c : cases) controls.push_back(sim->add_peripheral(c.id, c.model));
  radio_sees_everything();
  auto s = start_sending();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string id = cases[i].id;
    controls[i]->set_faults({.write_response_delay = std::chrono::milliseconds(60)});
    auto sent = send(s, "GET_SYSTEM", id);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return session_of(state_of(s), id).last_response_payload.has_value(); })) << logs.all();
    const auto session = session_of(state_of(s), id);
    EXPECT_EQ(session.pending_command, std::nullopt);
    EXPECT_EQ(session.last_response_command, "GET_SYSTEM");
    const auto reply = Json::parse(*session.last_response_payload, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << *session.last_response_payload;
    EXPECT_EQ(reply.at("name"), "ZELVO-LEGACY");
  }
}

// The listener converts a MessagePack reply between two holds of the state
// lock, and the command it was taken for ends with its JSON text.
TEST_F(LegacySendTest, AMessagePackReplyEndsItsCommandWithItsJsonText) {
  add_legacy();
  legacy->set_faults({.msgpack_replies = true});
  auto s = start_sending();
  auto sent = send_leg(s, "GET_SYSTEM");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(eventually([&] { return leg_session(s).last_response_payload.has_value(); })) << logs.all();
  const auto session = leg_session(s);
  EXPECT_EQ(session.pending_command, std::nullopt);
  EXPECT_EQ(session.last_response_command, "GET_SYSTEM");
  EXPECT_EQ(Json::parse(*session.last_response_payload).at("name"), "ZELVO-LEGACY");
  EXPECT_TRUE(session.last_end && session.last_end->ok);
}

TEST_F(LegacySendTest, SetProtocolFormatSwitchesOnlyForTheExactWord) {
  struct Case {
    std::string text;
    std::string format;
  };
  add_legacy();
  auto s = start_sending();
  for (const auto& c : std::vector<Case>{{"SET_PROTOCOL_FORMAT:msgpack", "msgpack"},
                                         {"SET_PROTOCOL_FORMAT:MSGPACK", "json"},
                                         {"SET_PROTOCOL_FORMAT:msgpack", "msgpack"},
                                         {"SET_PROTOCOL_FORMAT", "msgpack"},  // no colon: unchanged
                                         {"SET_PROTOCOL_FORMAT:json", "json"}}) {
    SCOPED_TRACE(c.text);
    auto sent = send_leg(s, c.text);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(session_of(*sent, kLeg).protocol_format, c.format);
  }
}

TEST_F(LegacySendTest, SecureOnlyCommandsAreRefusedAndNothingIsWritten) {
  add_legacy();
  auto s = start_sending();
  const std::string tail = " requires the secure (v1) connection \u2014 device leg-1 does not expose it";
  for (const std::string text : {"ACK_FAULTS", "DELETE_FILE:/x", "DELETE_MEDIA", "RESET_FAULT_COUNTS",
                                 "SET_LAN_KEY:abc", "SET_HARDWARE_TOKEN:abc"}) {
    SCOPED_TRACE(text);
    auto sent = send_leg(s, text);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error(), HasSubstr(text.substr(0, text.find(':')) + tail));
  }
  EXPECT_TRUE(legacy->commands().empty());
}

// ---- staged show upload

TEST_F(LegacySendTest, AShowUploadsInStagesWhicheverWayTheAcknowledgementsCome) {
  add_legacy();
  auto s = start_sending();
  const std::string show = json_of_size(1000);
  for (const bool status_first : {false, true}) {
    SCOPED_TRACE(status_first);
    legacy->set_faults({.status_before_data = status_first});
    auto sent = send_leg(s, "SET_SHOW:" + show);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(legacy->show(), show);
    const auto& session = session_of(*sent, kLeg);
    EXPECT_EQ(session.pending_command, std::nullopt);
    EXPECT_EQ(session.last_response_command, "SET_SHOW");
    EXPECT_EQ(Json::parse(*session.last_response_payload).at("status"), "saved");
    EXPECT_EQ(sent->last_event, "SET_SHOW upload completed for ZELVO-LEGACY (1000 byte(s) saved).");
  }
  const auto commands = legacy->commands();
  EXPECT_EQ(commands.front(), "SET_SHOW:BEGIN:/show.json:1000");
  EXPECT_EQ(commands.back(), "SET_SHOW:END");
  for (const auto& c : commands) EXPECT_LE(c.size(), 512u);
}

// Each failure begins with the phrase of its cause, which the page reads; the
// end and the last event keep the bare sentence.
TEST_F(LegacySendTest, AFailedStageIsCancelledAndNothingStaysPending) {
  struct Case {
    std::string name;
    devsim::LegacyFaults faults;
    std::string_view phrase;
    std::string text;
    EndCause cause;
  };
  const std::vector<Case> cases = {
      {"refused chunk",
       {.refuse_chunk = 1},
       kRefused,
       "ZELVO-LEGACY reported an error while handling SET_SHOW chunk 1: ",
       EndCause::device},
      {"refused end",
       {.refuse_end = true},
       kRefused,
       "ZELVO-LEGACY reported an error while handling SET_SHOW end: "
       "{\"error\":\"file could not be written\",\"path\":\"/show.json\"}",
       EndCause::device},
      {"silence",
       {.silent = true},
       kTimedOut,
       "Timed out waiting for SET_SHOW begin acknowledgement from ZELVO-LEGACY after 0.5 second(s). Cleanup note: "
       "Timed out waiting for SET_SHOW cancel acknowledgement from ZELVO-LEGACY after 0.5 second(s).",
       EndCause::timeout},
  };
  add_legacy();
  auto s = start_sending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    legacy->set_faults(c.faults);
    auto sent = send_leg(s, "SET_SHOW:" + json_of_size(1200));
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error(), ::testing::StartsWith(std::string(c.phrase) + ": " + c.text));
    EXPECT_EQ(legacy->commands().back(), "SET_SHOW:CANCEL");
    EXPECT_EQ(rejection(c.phrase, state_of(s).last_event), sent.error());
    const auto session = leg_session(s);
    EXPECT_EQ(session.pending_command, std::nullopt);
    ASSERT_TRUE(session.last_end);
    EXPECT_EQ(session.last_end->cause, c.cause);
    EXPECT_EQ(rejection(c.phrase, session.last_end->detail), sent.error());
    EXPECT_FALSE(state(s, [](const BleServiceState& st) { return st.set_show_uploads.contains(kLeg); }));
  }
  EXPECT_EQ(legacy->show(), std::nullopt);
}

// A stage's write the radio refuses: the link is down, and the upload says so.
TEST_F(LegacySendTest, AStageWriteTheRadioRefusesReadsAsTheLinkDown) {
  add_legacy();
  auto s = start_sending();
  ASSERT_TRUE(send_leg(s, "GET_TIME"));
  leg_control->set_faults({.write_error = "GATT busy"});
  auto sent = send_leg(s, "SET_SHOW:" + json_of_size(1200));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), ::testing::StartsWith("the link is down: Unable to send SET_SHOW begin command ("));
  EXPECT_EQ(leg_session(s).last_end->cause, EndCause::link);
}

// The link drops while a stage waits for its acknowledgement: the listener
// stops, and the upload ends then, not when the stage's limit runs out.
TEST_F(LegacySendTest, AStageWaitEndsAtOnceWhenTheLinkDrops) {
  add_legacy();
  Limits l = send_limits();
  l.legacy_stage_ack = std::chrono::seconds(20);
  auto s = start(l);
  legacy->set_faults({.silent = true});
  auto upload = rt.spawn_future(send_ble_command(s, kLeg, "SET_SHOW:" + json_of_size(1200)));
  ASSERT_TRUE(eventually([&] { return !legacy->commands().empty(); }));
  const auto dropped = std::chrono::steady_clock::now();
  leg_control->drop_link();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(10)), std::future_status::ready) << logs.all();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(10));
  auto sent = upload.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "the link is down: Lost the link to ZELVO-LEGACY while waiting for SET_SHOW begin acknowledgement.");
  // Nothing would answer a cancel: none is written.
  EXPECT_EQ(legacy->commands(), std::vector<std::string>{"SET_SHOW:BEGIN:/show.json:1200"});
  const auto session = leg_session(s);
  EXPECT_FALSE(session.pending_command);
  ASSERT_TRUE(session.last_end);
  EXPECT_EQ(session.last_end->cause, EndCause::link);
}

// A command sent the moment the link drops connects again before the old
// link's listener has heard of the drop (its last notifications are still on
// their way): the new link gets a listener of its own, the old link's late
// notifications are not taken into the new command's reply, and the read that
// waited on the old link ends with it.
TEST_F(LegacySendTest, ACommandSentAtOnceAfterADropIsAnsweredOnTheNewLink) {
  // One notification per 50 ms, and connecting again costs a few of those: the
  // old reply's seventeen pieces are still being delivered when the next
  // command is written.
  ble::SimLinkTiming slow = ble::SimLinkTiming::instant();
  slow.connection_interval = std::chrono::milliseconds(50);
  slow.packets_per_interval = 1;
  legacy = std::make_shared<devsim::LegacyController>(devsim::LegacyControllerOptions{.chunk_size = 8});
  leg_control = sim->add_peripheral(kLeg, legacy, slow);
  radio_sees_everything();
  Limits l = send_limits();
  l.legacy_write = std::chrono::seconds(2);
  auto s = start(l);
  auto lost = send_leg(s, "GET_SYSTEM");
  ASSERT_TRUE(lost) << lost.error();
  leg_control->drop_link();
  // Sent once the radio says the link is gone (over BlueZ that is told a little later).
  const auto handle = peripheral(s, kLeg);
  ASSERT_TRUE(eventually([&] { return !run(rt, handle->is_connected()).value_or(true); }));
  for (const std::string read : {"GET_STORAGE", "GET_SYSTEM"}) {
    SCOPED_TRACE(read);
    auto sent = send_leg(s, read);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return !leg_session(s).pending_command; })) << logs.all();
    const auto session = leg_session(s);
    EXPECT_EQ(session.last_end, (models::CommandEnd{sent->sent->seq, read, true, EndCause::device, ""})) << logs.all();
    ASSERT_EQ(session.last_response_seq, sent->sent->seq);
    const auto reply = Json::parse(session.last_response_payload.value_or(""), nullptr, false);
    EXPECT_TRUE(reply.contains(read == "GET_STORAGE" ? "sdcard" : "firmware")) << *session.last_response_payload;
    const auto& ends = session.recent_ends;
    const auto of_lost = std::ranges::find(ends, lost->sent->seq, &models::CommandEnd::seq);
    ASSERT_NE(of_lost, ends.end());
    EXPECT_EQ(of_lost->cause, EndCause::link);
  }
}

// A read given up for the upload may still be answered: that answer, late,
// must not acknowledge BEGIN, or every stage after it would be taken for the
// answer of the stage before and a refused END would read saved.
TEST_F(LegacySendTest, AnUploadAfterAGivenUpReadWaitsForItsLateReply) {
  // Every answer comes a while after its write: the read's lands while BEGIN waits for its own.
  add_legacy({.reply_latency = std::chrono::milliseconds(80)});
  auto s = start_sending_wide_quiet();
  legacy->set_faults({.refuse_end = true});
  auto read = send_leg(s, "GET_SYSTEM");
  ASSERT_TRUE(read) << read.error();
  auto sent = send_leg(s, "SET_SHOW:" + json_of_size(1200));
  ASSERT_FALSE(sent) << sent->last_event;
  EXPECT_THAT(sent.error(), ::testing::StartsWith("refused: ZELVO-LEGACY reported an error while handling SET_SHOW end"));
  EXPECT_EQ(legacy->show(), std::nullopt);
  const auto session = leg_session(s);
  const auto given_up = std::ranges::find(session.recent_ends, read->sent->seq, &models::CommandEnd::seq);
  ASSERT_NE(given_up, session.recent_ends.end());
  EXPECT_EQ(given_up->cause, EndCause::replaced);
}

// Offs go to a legacy controller as quick writes, also while an upload runs.
// Each quick write's status comes in write order among the stages' own: taken
// for a stage's, it would leave the next stage without one. The poll for a
// stage's answer is the shipped one, so that statuses land between a stage's
// answer and the next stage's write.
class QuickWritesDuringAnUpload : public LegacySendTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuickWritesDuringAnUpload, TakeOnlyTheirOwnStatuses) {
  add_legacy({.reply_latency = std::chrono::milliseconds(GetParam())});
  Limits l = send_limits();
  l.legacy_ack_poll = std::chrono::milliseconds(25);
  auto s = start(l);
  const std::string show = json_of_size(5000);
  auto upload = rt.spawn_future(send_ble_command(s, kLeg, "SET_SHOW:" + show));
  std::vector<std::uint64_t> quick;
  std::size_t seen = 0;
  while (upload.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && quick.size() < 6) {
    const auto now = legacy->commands().size();
    if (now == seen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    seen = now;
    auto off = run(rt, send_ble_command_quick(s, kLeg, "OUTPUT_OFF:1"));
    ASSERT_TRUE(off) << off.error();
    quick.push_back(off->seq);
  }
  auto uploaded = upload.get();
  ASSERT_TRUE(uploaded) << uploaded.error() << logs.all();
  EXPECT_EQ(legacy->show(), show);
  ASSERT_FALSE(quick.empty());
  ASSERT_TRUE(eventually([&] {
    return state(s, [](const BleServiceState& st) { return !st.quick_status_owed.contains(kLeg); });
  })) << logs.all();
  const auto session = leg_session(s);
  for (const auto seq : quick) {
    EXPECT_TRUE(std::ranges::any_of(session.recent_ends, [&](const models::CommandEnd& end) {
      return end.seq == seq && end.cause == EndCause::device && end.ok;
    })) << "quick write " << seq << " never got its own status";
  }
}

INSTANTIATE_TEST_SUITE_P(ByReplyLatency, QuickWritesDuringAnUpload, ::testing::Values(0, 10, 30),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// A file command that fits one write goes as it is; a longer one is staged
// under its own path, "/file.json" when it names none, never over the show.
TEST_F(LegacySendTest, ALargeSaveFileIsStagedToItsOwnPath) {
  add_legacy();
  auto s = start_sending();
  const std::string prefix = "SAVE_FILE:";
  const std::string fits = prefix + json_of_size(512 - prefix.size());
  ASSERT_TRUE(send_leg(s, fits));
  EXPECT_EQ(legacy->commands(), std::vector<std::string>{fits});

  const std::string content = json_of_size(513 - prefix.size());
  auto sent = send_leg(s, prefix + content);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(legacy->files().at("/file.json"), content);
  EXPECT_EQ(legacy->show(), std::nullopt);
  EXPECT_TRUE(logs.has(platform::log::Stream::out,
                       "[ble-send] routing SAVE_FILE (513 bytes) through SET_SHOW staged upload for /file.json"));
}

// A command sent while an upload runs waits for it: the upload's stages stay
// together and its tracker sees only its own acknowledgements.
TEST_F(LegacySendTest, ACommandDuringAnUploadWaitsForIt) {
  add_legacy();
  auto s = start_sending();
  const std::string show = json_of_size(3000);
  auto upload = rt.spawn_future(send_ble_command(s, kLeg, "SET_SHOW:" + show));
  ASSERT_TRUE(eventually([&] { return legacy->commands().size() >= 2; }));
  auto other = rt.spawn_future(send_ble_command(s, kLeg, "GET_SYSTEM"));
  auto uploaded = upload.get();
  ASSERT_TRUE(uploaded) << uploaded.error();
  ASSERT_TRUE(other.get());
  EXPECT_EQ(legacy->show(), show);
  const auto commands = legacy->commands();
  EXPECT_EQ(commands.back(), "GET_SYSTEM");
  EXPECT_EQ(commands[commands.size() - 2], "SET_SHOW:END");
}

}  // namespace
}  // namespace zelvo::device_service::test
