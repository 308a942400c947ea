// Command texts over the legacy text path to the simulated legacy controller:
// the plain write with its bookkeeping, the refusals, and the staged show upload.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Fault records are written with designated initializers naming only the fault
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "device_service/quick.hpp"
#include "devsim/legacy_controller.hpp"
#include "devsim/reply_queue.hpp"
#include "send_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
constexpr const char* kLeg = "leg-1";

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

  std::shared_ptr<devsim::LegacyController> legacy;
  std::shared_ptr<ble::SimPeripheralControl> leg_control;
};

TEST_F(LegacySendTest, ACommandIsWrittenAsTypedAndItsReplyArrivesLater) {
  add_legacy();
  auto s = start_sending();
  auto sent = send_leg(s, "  get_system  ");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(legacy->commands(), std::vector<std::string>{"get_system"});
  EXPECT_THAT(sent->last_event, HasSubstr("GET_SYSTEM sent to ZELVO-LEGACY (10 byte(s), with-response write)."));
  ASSERT_TRUE(eventually([&] { return leg_session(s).last_response_payload.has_value(); }));
  const auto session = leg_session(s);
  EXPECT_EQ(session.pending_command, std::nullopt);
  EXPECT_EQ(session.last_response_command, "GET_SYSTEM");
  EXPECT_EQ(Json::parse(*session.last_response_payload).at("name"), "ZELVO-LEGACY");
  // The send clears the last reply but never lowers the count; the same reply again raises it.
  auto again = send_leg(s, "get_system");
  ASSERT_TRUE(again) << again.error();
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

// Stack failures: the text, the last event, and the pending command left as it was.
TEST_F(LegacySendTest, AFailedOrHungWriteFailsAndLeavesThePendingCommand) {
  struct Case {
    std::string name;
    ble::SimFaults faults;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"error", {.write_error = "GATT busy"},
       "Unable to send GET_SYSTEM command (10 byte(s), with-response write): GATT busy"},
      {"hang", {.write_response_delay = std::chrono::seconds(2)},
       "GET_SYSTEM write timed out after 0.5 second(s) before the BLE stack accepted it (10 byte(s), "
       "with-response write)."},
  };
  add_legacy();
  legacy->set_faults({.silent = true});
  auto s = start_sending();
  ASSERT_TRUE(send_leg(s, "LIST_FILES"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leg_control->set_faults(c.faults);
    const auto ends = leg_session(s).end_count;
    EXPECT_EQ(send_leg(s, "GET_SYSTEM"), fail(c.text));
    EXPECT_EQ(state_of(s).last_event, c.text);
    EXPECT_EQ(leg_session(s).pending_command, "LIST_FILES");
    // The command that was not written has ended; the one waiting has not.
    EXPECT_EQ(leg_session(s).end_count, ends + 1);
    EXPECT_EQ(leg_session(s).last_end, (models::CommandEnd{"GET_SYSTEM", false, c.text}));
    leg_control->set_faults({});
  }
}

// A legacy controller keeps one pending command: one sent while another waits
// ends the one waiting, which will never be answered now.
TEST_F(LegacySendTest, ACommandSentWhileAnotherWaitsEndsTheOneWaiting) {
  add_legacy();
  legacy->set_faults({.silent = true});
  auto s = start_sending();
  ASSERT_TRUE(send_leg(s, "LIST_FILES"));
  EXPECT_EQ(leg_session(s).end_count, 0u);
  ASSERT_TRUE(send_leg(s, "GET_SYSTEM"));
  EXPECT_EQ(leg_session(s).pending_command, "GET_SYSTEM");
  EXPECT_EQ(leg_session(s).end_count, 1u);
  EXPECT_EQ(leg_session(s).last_end,
            (models::CommandEnd{"LIST_FILES", false,
                                "LIST_FILES was given up unanswered: GET_SYSTEM was sent to ZELVO-LEGACY before it "
                                "ended."}));
}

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

  ASSERT_EQ(run(rt, send_ble_command_quick(s, kLeg, "OUTPUT_ON:1")), Status{});
  ASSERT_TRUE(send_leg(s, "GET_SYSTEM"));
  ASSERT_TRUE(eventually([&] { return leg_session(s).end_count >= 2; }));
  // Both statuses have come by now: the quick one and the read's trailing one.
  ASSERT_TRUE(eventually([&] {
    return state(s, [](const BleServiceState& st) {
      return !st.quick_status_owed.contains(kLeg) && !st.legacy_status_owed.contains(kLeg);
    });
  }));
  const auto session = leg_session(s);
  EXPECT_EQ(session.end_count, 2u);
  EXPECT_EQ(session.last_end, (models::CommandEnd{"GET_SYSTEM", true, ""}));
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
  auto s = start_sending();
  leg_control->set_faults({.write_response_delay = std::chrono::milliseconds(60)});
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

TEST_F(LegacySendTest, AFailedStageIsCancelledAndNothingStaysPending) {
  struct Case {
    std::string name;
    devsim::LegacyFaults faults;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refused chunk",
       {.refuse_chunk = 1},
       "ZELVO-LEGACY reported an error while handling SET_SHOW chunk 1: "},
      {"silence",
       {.silent = true},
       "Timed out waiting for SET_SHOW begin acknowledgement from ZELVO-LEGACY after 0.5 second(s). Cleanup note: "
       "Timed out waiting for SET_SHOW cancel acknowledgement from ZELVO-LEGACY after 0.5 second(s)."},
  };
  add_legacy();
  auto s = start_sending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    legacy->set_faults(c.faults);
    auto sent = send_leg(s, "SET_SHOW:" + json_of_size(1200));
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error(), HasSubstr(c.text));
    EXPECT_EQ(legacy->commands().back(), "SET_SHOW:CANCEL");
    EXPECT_EQ(state_of(s).last_event, sent.error());
    EXPECT_EQ(leg_session(s).pending_command, std::nullopt);
    EXPECT_FALSE(state(s, [](const BleServiceState& st) { return st.set_show_uploads.contains(kLeg); }));
  }
  EXPECT_EQ(legacy->show(), std::nullopt);
}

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
