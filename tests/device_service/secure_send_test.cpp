// Command texts to the simulated secure controller: requests, staged uploads,
// DMX real-time frames, and what a secret may never do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Fault records are written with designated initializers naming only the fault
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <future>
#include <latch>

#include <nlohmann/json.hpp>

#include "adoption/framing/frame.hpp"
#include "send_fixture.hpp"
#include "device_service/secure_requests.hpp"
#include "device_service/v1_exchange.hpp"
#include "device_service/listener.hpp"
#include "device_service/secure_write.hpp"
#include "v1_transport/dmx.hpp"

namespace zelvo::device_service::test {
namespace {

namespace sg = devsim::secure_gatt;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::runtime::testing::wait;
using Json = nlohmann::json;

constexpr std::uint8_t kShowBegin = 0x19, kShowChunk = 0x1a, kShowEnd = 0x1b, kShowCancel = 0x1c;


// Holds every worker of the runtime until it goes out of scope, so that what
// the test does meanwhile is seen by no task before it is released.
class HeldWorkers {
 public:
  HeldWorkers(platform::runtime::Runtime& rt, std::ptrdiff_t workers) : started_(workers) {
    const std::shared_future<void> gate = released_.get_future().share();
    for (std::ptrdiff_t i = 0; i < workers; ++i) rt.spawn(hold(started_, gate));
    started_.wait();
  }
  ~HeldWorkers() { released_.set_value(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

 private:
  static asio::awaitable<void> hold(std::latch& started, std::shared_future<void> gate) {
    started.count_down();
    gate.wait();  // blocks this worker's thread on purpose
    co_return;
  }
  std::latch started_;
  std::promise<void> released_;
};

class SecureSendTest : public SendTest {
 protected:
  std::vector<std::uint8_t> ops_received() const {
    std::vector<std::uint8_t> ops;
    for (const auto& f : controller->received()) ops.push_back(f.op);
    return ops;
  }
  bool route_left(const DeviceService& s) {
    return state(s, [](const BleServiceState& st) { return st.v1_command_routes.contains(kId); });
  }
  // A GET_SYSTEM written to a linked controller that will not answer it, under a long reply limit.
  auto waiting_request() {
    add_secure();
    auto limits = send_limits();
    limits.secure_reply = std::chrono::seconds(5);
    auto s = start(limits);
    EXPECT_TRUE(send(s, "GET_SYSTEM"));  // linked and unlocked
    controller->set_faults({.silent = true});
    const auto written = writes_on(sg::command).size();
    auto pending = rt.spawn_future(send_ble_command(s, kId, "GET_SYSTEM"));
    EXPECT_TRUE(eventually([&] { return writes_on(sg::command).size() > written && route_left(s); }));
    return std::pair{s, std::move(pending)};
  }
};

TEST_F(SecureSendTest, ARequestIsSealedAndItsReplyBecomesTheSessionsLastReply) {
  add_secure();
  auto s = start_sending();
  auto sent = send(s, "  get_system  ");
  ASSERT_TRUE(sent) << sent.error();
  const auto& session = session_of(*sent);
  EXPECT_EQ(session.pending_command, std::nullopt);
  EXPECT_EQ(session.last_response_command, "GET_SYSTEM");
  ASSERT_TRUE(session.last_response_payload);
  EXPECT_EQ(Json::parse(*session.last_response_payload).at("serial"), serial);
  EXPECT_THAT(sent->last_event, HasSubstr("v1 GET_SYSTEM from sec-1 completed ("));
  ASSERT_EQ(controller->received().size(), 1u);
  EXPECT_TRUE(controller->received()[0].sealed);
  EXPECT_FALSE(route_left(s));
  // The reply task pushed a snapshot holding the reply before the request returned.
  auto events = app->named("ble://snapshot");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().state_lock_free);
  EXPECT_EQ(events.back().payload.at("discoveredDevices")[0].at("lastResponseCommand"), "GET_SYSTEM");
  EXPECT_EQ(events.back().payload.at("discoveredDevices")[0].at("lastEnd").at("ok"), true);
}

TEST_F(SecureSendTest, TheSameReplyTwiceIsTwoRepliesByItsCount) {
  add_secure();
  auto s = start_sending();
  auto first = send(s, "GET_SYSTEM");
  ASSERT_TRUE(first) << first.error();
  auto second = send(s, "GET_SYSTEM");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(session_of(*first).last_response_payload, session_of(*second).last_response_payload);
  EXPECT_EQ(session_of(*second).reply_count, session_of(*first).reply_count + 1);
  EXPECT_EQ(session_of(*second).end_count, session_of(*first).end_count + 1);
  ASSERT_TRUE(first->sent && second->sent);
  EXPECT_GT(second->sent->seq, first->sent->seq);
  EXPECT_EQ(session_of(*second).last_response_seq, second->sent->seq);
  EXPECT_EQ(session_of(*second).last_end,
            (models::CommandEnd{second->sent->seq, "GET_SYSTEM", true, EndCause::device, ""}));
}

TEST_F(SecureSendTest, SetNameKeepsTheNameUnescapedAndRemembersItAsManaged) {
  add_secure();
  auto s = start_sending();
  const std::string name = "Crypt \"B\\2\"";
  auto sent = send(s, "SET_NAME:" + name);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(session_of(*sent).name, name);
  EXPECT_EQ(controller->state().name, name);  // the body escaped it and the device read it back whole
  const auto persisted = Json::parse(read_file(managed_file()));
  EXPECT_EQ(persisted.at("managedDeviceNames").at(name), kId);
}

TEST_F(SecureSendTest, AMultiFrameReplyIsReassembled) {
  devsim::SecureControllerOptions options;
  options.reply_chunk = 16;
  add_secure(options);
  auto s = start_sending();
  auto sent = send(s, "GET_SYSTEM");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(Json::parse(*session_of(*sent).last_response_payload).at("serial"), serial);
  EXPECT_GT(logs.count_containing("[v1-rx] GET_SYSTEM frame #3"), 0u);
}

// Failures of the reply phase: the text, the last event, nothing pending, no route.
TEST_F(SecureSendTest, ReplyFailuresClearThePendingCommandAndTheRoute) {
  struct Case {
    std::string name;
    devsim::SecureFaults faults;
    std::string text;
    EndCause cause;
    std::string_view phrase;  // of the rejection, when it has one
  };
  const std::vector<Case> cases = {
      {"device result", {.result_code = 11}, "v1 GET_SYSTEM failed with result code InvalidArgs", EndCause::device,
       kRefused},
      {"silence", {.silent = true}, "v1 GET_SYSTEM timed out waiting for device response", EndCause::timeout,
       kTimedOut},
      // A frame of another opcode belongs to no one here: skipped, and the wait runs out.
      {"other opcode", {.wrong_opcode = true}, "v1 GET_SYSTEM timed out waiting for device response",
       EndCause::timeout, kTimedOut},
  };
  add_secure();
  auto s = start_sending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller->set_faults(c.faults);
    const auto known = session_in(state_of(s), kId);  // none before the first send links it
    const std::uint64_t ends = known ? known->end_count : 0;
    const auto events = app->named("ble://snapshot").size();
    EXPECT_EQ(send(s, "GET_SYSTEM"), fail(c.phrase.empty() ? c.text : rejection(c.phrase, c.text)));
    auto snap = state_of(s);
    EXPECT_EQ(snap.last_event, c.text);
    EXPECT_EQ(session_of(snap).pending_command, std::nullopt);
    EXPECT_FALSE(route_left(s));
    // Ended once, as failed, and the page was told.
    EXPECT_EQ(session_of(snap).end_count, ends + 1);
    ASSERT_TRUE(session_of(snap).last_end);
    EXPECT_EQ(session_of(snap).last_end,
              (models::CommandEnd{session_of(snap).last_end->seq, "GET_SYSTEM", false, c.cause, c.text}));
    auto pushed = app->named("ble://snapshot");
    ASSERT_GT(pushed.size(), events);
    EXPECT_EQ(pushed.back().payload.at("discoveredDevices")[0].at("endCount"), ends + 1);
  }
  EXPECT_GT(logs.count_containing("ignoring a frame of opcode 0x8A"), 0u);
}

// A reply that comes after its request timed out carries no number: taken
// by the retry's route it would pass for the retry's own reply. The retry
// waits until the controller has gone quiet, so the late reply reaches no one
// and the retry ends with what the controller holds now.
TEST_F(SecureSendTest, ALateReplyAfterATimeOutIsNotTheRetrysReply) {
  add_secure();
  using std::chrono::milliseconds;
  auto limits = send_limits();
  limits.secure_quiet = milliseconds(300);  // wide beside the late reply's 50 ms, for a loaded machine
  auto s = start(limits);
  ASSERT_TRUE(send(s, "GET_SYSTEM"));  // linked and unlocked
  // The first answer comes just after the limit; the retry's own a while after
  // its write, so that the late one would be the first to reach its route.
  const auto late = std::chrono::duration_cast<milliseconds>(limits.secure_reply) + milliseconds(50);
  controller->set_faults({.once = {{.command = "GET_SYSTEM", .latency = late},
                                   {.command = "GET_SYSTEM", .latency = milliseconds(250)}}});
  EXPECT_EQ(send(s, "GET_SYSTEM"), fail(rejection(kTimedOut, "v1 GET_SYSTEM timed out waiting for device response")));
  controller->model()->set_name("Renamed");
  auto retry = send(s, "GET_SYSTEM");
  ASSERT_TRUE(retry) << retry.error() << logs.all();
  const auto& session = session_of(*retry);
  EXPECT_EQ(session.last_response_seq, retry->sent->seq);
  EXPECT_EQ(Json::parse(*session.last_response_payload).at("name"), "Renamed") << logs.all();
  EXPECT_GT(logs.count_containing("with no pending request"), 0u) << logs.all();
  // The request after it owes no wait.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(s, "GET_SYSTEM"));
  EXPECT_EQ(logs.count_containing("to go quiet before"), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, limits.secure_reply);
}

// A route whose queue filled up has lost a frame of the reply: the waiting
// request fails at once and says why, instead of waiting out its limit.
TEST_F(SecureSendTest, AFullReplyRouteFailsTheWaitingRequestAtOnce) {
  auto [s, pending] = waiting_request();
  ASSERT_TRUE(route_left(s));

  const Bytes unrelated = adoption::framing::encode_frame(0x8A, {});
  {
    HeldWorkers held(rt, 4);
    ASSERT_TRUE(s.with_ble_state([&](BleServiceState& st) {
      st.v3_channels.erase(kId);  // the frames below arrive in the clear
      // The task's parked wait takes the first frame; the queue the rest.
      for (std::size_t i = 0; i < 2 * kRouteCapacity && st.v1_command_routes.contains(kId); ++i) {
        (void)apply_notification(st, kId, {std::string(sg::command), unrelated}, 4096);
      }
    }));
    ASSERT_FALSE(route_left(s));
  }
  const auto released = std::chrono::steady_clock::now();
  const std::string text = reply_overflow_message("GET_SYSTEM");
  EXPECT_EQ(wait(std::move(pending)), fail(text));
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(3));
  EXPECT_EQ(state_of(s).last_event, text);
  EXPECT_FALSE(route_left(s));
}

// The link (its listener) going while a request waits ends that request now, as a
// drop: not at the reply limit, and not as a time-out.
TEST_F(SecureSendTest, AListenerThatStopsEndsTheWaitingRequestAsADropAtOnce) {
  auto [s, pending] = waiting_request();
  ASSERT_TRUE(route_left(s));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.with_ble_state([&](BleServiceState& st) { finish_notification_listener(st, kId, "the link dropped"); }));
  const auto sent = wait(std::move(pending));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
  EXPECT_EQ(sent, fail(rejection(kLinkDown, "v1 GET_SYSTEM responder dropped before reply")));
  auto snap = state_of(s);
  ASSERT_TRUE(session_of(snap).last_end);
  EXPECT_EQ(session_of(snap).last_end->cause, EndCause::link);
  EXPECT_FALSE(route_left(s));
}

TEST_F(SecureSendTest, ABodyTooLongForOneFrameIsRefusedBeforeAnythingIsWritten) {
  add_secure();
  auto s = start_sending();
  auto sent = send(s, "SET_WIFI:" + std::string(70000, 'w'));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), HasSubstr("over the 65535 B one frame carries"));
  EXPECT_TRUE(writes_on(sg::command).empty());
}

// A body that does not fit a sealed frame fails at the seal: nothing is written.
TEST_F(SecureSendTest, AFrameOverTheSealedLimitFailsWithTheSealText) {
  add_secure();
  auto s = start_sending();
  auto sent = send(s, "SET_WIFI:" + std::string(300, 'w'));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), HasSubstr("could not seal SET_WIFI: frame is "));
  EXPECT_TRUE(writes_on(sg::command).empty());
}

// A waiter that gives up removes its own route, never one registered after it.
TEST(CommandRoutes, RemovalTakesOnlyTheRouteItRegistered) {
  BleServiceState state;
  auto first = new_exchange_route();
  auto second = new_exchange_route();
  install_command_route(state, "d", first);
  install_command_route(state, "d", second);
  remove_command_route(state, "d", first.token);
  ASSERT_TRUE(state.v1_command_routes.contains("d"));
  EXPECT_EQ(state.v1_command_routes.at("d").try_send(Bytes{1}), platform::runtime::TrySend::sent);
  remove_command_route(state, "d", second.token);
  EXPECT_FALSE(state.v1_command_routes.contains("d"));
}

// ---- secrets

TEST_F(SecureSendTest, ASecretGoesSealedAndNeverIntoTheLog) {
  add_secure();
  auto s = start_sending();
  const std::string key = "c2VjcmV0LWxhbi1rZXktb2YtdGhpcnR5LXR3by1ieXQ=";
  ASSERT_TRUE(send(s, "SET_LAN_KEY:{\"key\":\"" + key + "\"}"));
  EXPECT_TRUE(controller->received().at(0).sealed);
  EXPECT_EQ(logs.count_containing(key), 0u);
  EXPECT_GT(logs.count_containing("body=Some(\"<redacted>\")"), 0u);
}

TEST_F(SecureSendTest, APinNeverReachesTheLog) {
  add_secure();
  auto s = start_sending();
  (void)send(s, "CHANGE_PIN:482913");
  EXPECT_EQ(logs.count_containing("482913"), 0u) << logs.all();
  EXPECT_GT(logs.count_containing("CHANGE_PIN (op=0x12, "), 0u) << logs.all();
  EXPECT_GT(logs.count_containing("body=Some(\"<redacted>\")"), 0u) << logs.all();
}

// The moment between losing a channel and the next unlock: an enrolled device
// holds no channel, and a secret must wait for one.
TEST_F(SecureSendTest, ASecretIsRefusedForAnEnrolledDeviceWithoutAChannel) {
  add_secure();
  auto s = start_sending();
  ASSERT_TRUE(send(s, "GET_SYSTEM"));
  auto p = peripheral(s);
  auto refusal = [&](const std::string& name) {
    auto answered = run(rt, secret_refusal(s, p, kId, name));
    EXPECT_TRUE(answered);
    return answered ? *answered : std::optional<std::string>("lookup failed");
  };
  EXPECT_EQ(refusal("SET_WIFI"), std::optional<std::string>());  // a channel is held
  (void)s.with_ble_state([](BleServiceState& st) { st.v3_channels.erase(kId); });
  for (const std::string name : {"SET_LAN_KEY", "SET_HARDWARE_TOKEN", "SET_WIFI"}) {
    SCOPED_TRACE(name);
    auto refused = refusal(name);
    ASSERT_TRUE(refused);
    EXPECT_THAT(*refused, HasSubstr(name + " was not sent: it carries a secret and device sec-1 has no secure "
                                            "channel open"));
  }
  EXPECT_EQ(refusal("GET_SYSTEM"), std::optional<std::string>());
  ASSERT_TRUE(enrollment_store::delete_key(serial));
  EXPECT_EQ(refusal("SET_WIFI"), std::optional<std::string>());  // nothing to offer a channel with
}

// The check runs under the device's send lock: an identity read that never
// completes is given up within its limit, and counts as a stored key.
TEST_F(SecureSendTest, ASecretCheckGivesUpOnAnIdentityReadThatHangs) {
  add_secure();
  auto limits = send_limits();
  limits.device_info_read = std::chrono::milliseconds(100);
  auto s = start(limits);
  ASSERT_TRUE(send(s, "GET_SYSTEM"));
  auto p = peripheral(s);
  (void)s.with_ble_state([](BleServiceState& st) { st.v3_channels.erase(kId); });
  ASSERT_TRUE(enrollment_store::delete_key(serial));  // a completed read would let it go
  control->set_faults({.read_hangs = true});
  auto refused = run(rt, secret_refusal(s, p, kId, "SET_WIFI"));
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(*refused);
  EXPECT_THAT(**refused, HasSubstr("SET_WIFI was not sent: it carries a secret"));
}

// The channel was there when the secret was let through and is gone by its
// seal: nothing is written, and the user hears what to do in words the front
// end's route code recognises.
TEST_F(SecureSendTest, ASecretWhoseChannelGoesBeforeItsSealIsNotSent) {
  add_secure();
  auto s = start_sending();
  ASSERT_TRUE(send(s, "GET_SYSTEM"));
  const auto written = writes_on(sg::command).size();
  auto order = s.secure_write_lock(kId);
  ASSERT_TRUE(order);
  auto turn = run(rt, (*order)->lock());
  auto pending = rt.spawn_future(send_ble_command(s, kId, "SET_LAN_KEY:{\"key\":\"k\"}"));
  ASSERT_TRUE(eventually([&] { return session_of(state_of(s)).pending_command == "SET_LAN_KEY"; }));
  (void)s.with_ble_state([](BleServiceState& st) { st.v3_channels.erase(kId); });
  turn.unlock();

  auto sent = wait(std::move(pending));
  EXPECT_EQ(sent, fail(rejection(kNoSecureSession, channel_lost_message("SET_LAN_KEY", kId))));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), HasSubstr("not connected"));
  EXPECT_THAT(sent.error(), Not(HasSubstr("no secure channel is held")));
  EXPECT_EQ(writes_on(sg::command).size(), written);
}

TEST_F(SecureSendTest, WithoutAStoredKeyASecretKeepsTheClearTextRoute) {
  devsim::SecureControllerOptions options;
  options.open_data_plane = true;
  options.enrollment_keys = {};
  add_secure(options, /*store=*/false);
  auto s = start_sending();
  auto sent = send(s, "SET_LAN_KEY:{\"key\":\"k\"}");
  // The controller judges the key itself; what matters is that it got the frame.
  EXPECT_EQ(sent, fail(rejection(kRefused, "v1 SET_LAN_KEY failed with result code InvalidArgs")));
  ASSERT_EQ(controller->received().size(), 1u);
  EXPECT_FALSE(controller->received()[0].sealed);
}

// ---- staged uploads

TEST_F(SecureSendTest, AStagedUploadGoesInTwoHundredByteChunks) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  add_secure();
  auto s = start_sending();
  for (const auto& c : std::vector<Case>{{450, {200, 200, 50}}, {200, {200}}, {201, {200, 1}}}) {
    SCOPED_TRACE(c.size);
    const auto before = controller->received().size();
    const std::string content = json_of_size(c.size);
    auto sent = send(s, "SET_SHOW:" + content);
    ASSERT_TRUE(sent) << sent.error();
    const auto frames = controller->received();
    std::vector<std::size_t> chunk_sizes;
    std::vector<std::uint32_t> seqs;
    ASSERT_EQ(frames.size() - before, c.chunks.size() + 2);
    EXPECT_EQ(frames[before].op, kShowBegin);
    EXPECT_EQ(as_text(frames[before].find(0x80)->value), "{\"filename\":\"/show.json\"}");
    for (std::size_t i = before + 1; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].op, kShowChunk);
      EXPECT_TRUE(frames[i].sealed);
      chunk_sizes.push_back(frames[i].find(0x42)->value.size());
      const auto& seq = frames[i].find(0x41)->value;
      seqs.push_back((seq[0] << 24) | (seq[1] << 16) | (seq[2] << 8) | seq[3]);
    }
    EXPECT_EQ(frames.back().op, kShowEnd);
    EXPECT_EQ(chunk_sizes, c.chunks);
    for (std::size_t k = 0; k < seqs.size(); ++k) EXPECT_EQ(seqs[k], k);
    EXPECT_EQ(controller->state().files.at("/show.json"), content);
    const auto& session = session_of(*sent);
    EXPECT_EQ(session.pending_command, std::nullopt);
    EXPECT_EQ(session.last_response_command, "SET_SHOW");
    EXPECT_EQ(Json::parse(*session.last_response_payload).at("status"), "saved");
    EXPECT_EQ(sent->last_event, "v1 SET_SHOW upload completed for sec-1 (" + std::to_string(c.size) +
                                    " byte(s) saved).");
  }
}

TEST_F(SecureSendTest, SixtyFourKibibytesUploadInStages) {
  add_secure();
  auto s = start_sending();
  const std::string content = json_of_size(64 * 1024);
  auto sent = send(s, "SAVE_FILE:/media/big.json:" + content);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(controller->state().files.at("/media/big.json"), content);
  EXPECT_EQ(as_text(controller->received().front().find(0x80)->value),
            "{\"path\":\"/media/big.json\",\"storage\":\"sd\"}");
  EXPECT_EQ(controller->received().size(), 2 + (content.size() + 199) / 200);
}

TEST_F(SecureSendTest, AStagedFrameFailureSendsCancelAndStops) {
  struct Case {
    std::string name;
    devsim::SecureFaults faults;
    std::string text;
    std::size_t frames_written;  // begin and the chunks up to the failing frame, then cancel
    std::string_view phrase;     // the rejection's, by which the page reads it
  };
  const std::vector<Case> cases = {
      {"refused chunk", {.refuse_chunk = 1}, "v1 SET_SHOW chunk 2/3 failed with result code ChunkSequenceError", 4,
       kRefused},
      {"device result", {.result_code = 17}, "v1 SET_SHOW begin failed with result code Busy", 2, kRefused},
      {"silence", {.silent = true}, "v1 SET_SHOW begin timed out waiting for device ack", 2, kTimedOut},
  };
  add_secure();
  auto s = start_sending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = controller->received().size();
    const auto written = writes_on(sg::command).size();
    controller->set_faults(c.faults);
    EXPECT_EQ(send(s, "SET_SHOW:" + json_of_size(450)), fail(rejection(c.phrase, c.text)));
    EXPECT_EQ(writes_on(sg::command).size() - written, c.frames_written);
    const auto ops = ops_received();
    if (!c.faults.silent) {
      EXPECT_EQ(ops.back(), kShowCancel);
    }
    EXPECT_EQ(std::count(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end(), kShowEnd), 0);
    auto snap = state_of(s);
    EXPECT_EQ(snap.last_event, c.text);  // the frame's failure, not the cancel's
    EXPECT_EQ(session_of(snap).pending_command, std::nullopt);
    EXPECT_FALSE(route_left(s));
    controller->set_faults({});
  }
}

TEST_F(SecureSendTest, AMultiFrameAcknowledgementIsReassembled) {
  devsim::SecureControllerOptions options;
  options.reply_chunk = 8;
  add_secure(options);
  auto s = start_sending();
  auto sent = send(s, "SET_SHOW:" + json_of_size(250));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(Json::parse(*session_of(*sent).last_response_payload).at("bytes"), 250);
}

// The upload holds the send lock for its whole run: a request sent meanwhile
// waits, neither takes the other's route, and every sealed frame arrives in
// counter order (the controller would drop a replayed one).
TEST_F(SecureSendTest, ARequestDuringAnUploadWaitsForIt) {
  add_secure();
  auto s = start_sending();
  const std::string content = json_of_size(4000);
  auto upload = rt.spawn_future(send_ble_command(s, kId, "SET_SHOW:" + content));
  ASSERT_TRUE(eventually([&] { return controller->received().size() >= 3; }));
  auto request = rt.spawn_future(send_ble_command(s, kId, "GET_SYSTEM"));
  auto uploaded = upload.get();
  auto requested = request.get();
  ASSERT_TRUE(uploaded) << uploaded.error();
  ASSERT_TRUE(requested) << requested.error();
  EXPECT_EQ(controller->state().files.at("/show.json"), content);
  const auto ops = ops_received();
  EXPECT_EQ(ops.back(), 0x09);  // GET_SYSTEM only after the end frame
  EXPECT_EQ(ops[ops.size() - 2], kShowEnd);
  // Each ended once, by the device, under its own number.
  ASSERT_TRUE(uploaded->sent && requested->sent);
  EXPECT_EQ(uploaded->sent->command, "SET_SHOW");
  const auto ends = session_of(state_of(s)).recent_ends;
  for (const auto& sent : {*uploaded->sent, *requested->sent}) {
    SCOPED_TRACE(sent.command);
    const auto own = std::ranges::count_if(ends, [&](const auto& end) { return end.seq == sent.seq; });
    EXPECT_EQ(own, 1);
    const auto found = std::ranges::find_if(ends, [&](const auto& end) { return end.seq == sent.seq; });
    ASSERT_NE(found, ends.end());
    EXPECT_EQ(*found, (models::CommandEnd{sent.seq, sent.command, true, EndCause::device, ""}));
  }
}

// ---- DMX real-time frames
// DMX frames take no send lock, yet their counters interleave with the
// upload's: every frame must reach the device in the order it was sealed, or the
// device drops it as replayed.
TEST_F(SecureSendTest, DmxFramesDuringAnUploadAllArrive) {
  add_secure();
  auto s = start_sending();
  ASSERT_TRUE(send(s, "GET_SYSTEM"));  // the link is up before the rush
  const std::string content = json_of_size(6000);
  auto upload = rt.spawn_future(send_ble_command(s, kId, "SET_SHOW:" + content));
  std::vector<std::future<Result<BleScanSnapshot>>> dmx;
  for (int i = 0; i < 24; ++i) dmx.push_back(rt.spawn_future(send_ble_command(s, kId, "DMX_DIM:1:" + std::to_string(i))));
  for (auto& d : dmx) {
    auto sent = d.get();
    EXPECT_TRUE(sent) << sent.error();
  }
  auto uploaded = upload.get();
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(controller->dmx_frames().size(), 24u);
  EXPECT_EQ(controller->state().files.at("/show.json"), content);
}


TEST_F(SecureSendTest, ADmxFrameGoesWithoutResponseAndNothingIsAwaited) {
  add_secure();
  auto s = start_sending();
  auto sent = send(s, "DMX_COLOR:1:255:0:10");
  ASSERT_TRUE(sent) << sent.error();
  // Nothing answers the frame, so its write is its end: a caller waiting for
  // the command's end does not wait out a limit.
  ASSERT_TRUE(sent->sent);
  EXPECT_EQ(session_of(*sent).last_end, (models::CommandEnd{sent->sent->seq, "DMX_COLOR", true, EndCause::sent, ""}));
  EXPECT_GE(session_of(*sent).end_count, 1u);
  const auto dmx = controller->dmx_frames();
  ASSERT_EQ(dmx.size(), 1u);
  EXPECT_TRUE(dmx[0].sealed);
  EXPECT_EQ(dmx[0].write_type, ble::WriteType::without_response);
  EXPECT_FALSE(route_left(s));
}

TEST_F(SecureSendTest, ADmxFrameWithoutAChannelGoesPlainAndAFailedWriteFails) {
  devsim::SecureControllerOptions options;
  options.open_data_plane = true;
  options.enrollment_keys = {};
  add_secure(options, /*store=*/false);
  auto s = start_sending();
  ASSERT_TRUE(send(s, "DMX_DIM:4:128"));
  EXPECT_EQ(writes_on(sg::command).back(), *v1_transport::encode_dmx_realtime("DMX_DIM", "DMX_DIM:4:128"));

  control->set_faults({.write_error = "GATT write failed"});
  auto sent = send(s, "DMX_DIM:4:128");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error(), HasSubstr("Unable to send v1 DMX_DIM command ("));
  EXPECT_THAT(sent.error(), HasSubstr("GATT write failed"));
}

}  // namespace
}  // namespace zelvo::device_service::test
