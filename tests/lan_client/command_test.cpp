/*
 * Tests sending one sealed JSON command to a controller over TCP and reading its sealed ack.
 * LanCommandTest::send() runs the client against a simulated controller, and the tests then
 * compare the client's result with what that controller saw: requests, refusals, connections,
 * files. RawServer and FullListener play peers that send broken acks or leave a handshake
 * unfinished, and TwoRoads joins a Bluetooth and a LAN side on one model. Commands to one endpoint
 * share a lane that runs one exchange at a time and then holds for a while; quick() sets that hold
 * to zero.
 */
#include "lan_client/command.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <regex>
#include <thread>

#include "devsim/legacy_controller.hpp"
#include "lan_client/frame.hpp"
#include "lan_test_support.hpp"
#include "platform/runtime/timeout.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;
using asio::ip::tcp;

// Answers one request with bytes of the test's choosing, as no well-behaved
// controller would: to show what the client makes of a broken ack.
class RawServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor already listens when the thread starts,
  // so a client may connect at once, before accept is reached.
  explicit RawServer(Bytes reply) : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      std::error_code error;
      tcp::socket socket(context_);
      acceptor_.accept(socket, error);
      if (error) return;
      // The length comes low byte first: 0x40 0x01 means 320 bytes. The whole request is read
      // before the reply goes out, since closing a socket with unread data can reset the
      // connection and lose the reply.
      std::array<std::uint8_t, 2> length{};
      asio::read(socket, asio::buffer(length), error);
      Bytes body(length[0] | length[1] << 8);
      asio::read(socket, asio::buffer(body), error);
      asio::write(socket, asio::buffer(reply), error);
      socket.close(error);
    });
  }
  // Waits for the one exchange to end, so a test has to connect once to each server it makes;
  // accept would otherwise keep the thread waiting.
  ~RawServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Puts the two-byte length before a frame, low byte first: a body of 300 bytes starts with 0x2C
// 0x01, and an empty one is just two zero bytes. The prefix can tell lengths up to 65535.
Bytes message(ByteView body) {
  Bytes out(body.size() + 2);
  out[0] = static_cast<std::uint8_t>(body.size() & 0xFF);
  out[1] = static_cast<std::uint8_t>(body.size() >> 8);
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

class LanCommandTest : public LanTest {
 protected:
  // A port or key left out falls back to the fixture's own. A missing id or missing args are
  // passed on as missing, for the client to fill in. A test with a controller of its own must pass
  // that one's port.
  Result<Json> send(std::string command, std::optional<Json> args = std::nullopt,
                    std::optional<std::string> id = std::nullopt, std::optional<std::string> key = std::nullopt,
                    std::optional<std::uint16_t> port = std::nullopt, Limits limits = {}) {
    return run(rt, lan_send_command("127.0.0.1", port ? *port : device.tcp_port(), key.value_or(key_b64),
                                    std::move(id), std::move(command), std::move(args), limits));
  }
  // For tests that send several commands to one endpoint and don't measure the hold between them.
  static Limits quick() {
    Limits limits;
    limits.lane_hold = 0ms;
    return limits;
  }
};

// The text must not depend on how the caller built the object: z before a and d before c come out
// sorted, inside arrays too, while the space within "x y" stays.
TEST(RequestText, WritesCompactJsonSortedAtEveryDepth) {
  Json args = Json::parse(R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":"x y"}})");
  EXPECT_EQ(request_text(args, "set_output", "req-1"),
            R"({"args":{"a":{"b":"x y","y":[{"c":2,"d":1}]},"z":1},"command":"set_output","id":"req-1"})");
}

TEST_F(LanCommandTest, SealedRoundTripAnswersTheAckAsParsed) {
  auto ack = send("set_output", Json{{"output", "output3"}, {"state", "on"}}, "req-7", std::nullopt, std::nullopt,
                  quick());
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ(*ack, (Json{{"id", "req-7"}, {"status", "ok"}}));
  // The command reached the simulated outputs: the name "output3" became number 3.
  EXPECT_EQ(device.outputs_on(), std::set<std::size_t>{3});

  // A refusal is an answer, not a failure: the front end reads status and detail.
  auto refused = send("no_such_command", std::nullopt, std::nullopt, std::nullopt, std::nullopt, quick());
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["status"], "error");
  EXPECT_EQ((*refused)["detail"], "unknown_command");

  auto requests = device.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, "req-7");
  EXPECT_EQ(requests[1].args, Json::object());  // absent args go as {}
  // Without an id the client makes a version 4 UUID, told by the 4 that opens the third group and
  // by one of 8, 9, a or b at the start of the fourth.
  EXPECT_TRUE(std::regex_match(requests[1].id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST_F(LanCommandTest, EmptyOrNullIdAndNullArgsAreReplaced) {
  ASSERT_TRUE(send("identify", Json(nullptr), std::string(), std::nullopt, std::nullopt, quick()));
  ASSERT_TRUE(send("identify", std::nullopt, std::nullopt, std::nullopt, std::nullopt, quick()));
  auto requests = device.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].args, Json::object());
  // 32 hex digits and four hyphens make 36 characters, so the empty id was replaced as well. The
  // check after it shows that two calls don't share an id.
  EXPECT_EQ(requests[0].id.size(), 36u);
  EXPECT_NE(requests[0].id, requests[1].id);
}

TEST_F(LanCommandTest, BadKeyTextFailsBeforeAnyConnection) {
  // Five characters can't be padded base64, whose length is a multiple of four. The text is
  // checked first, so the controller sees no connection.
  auto result = send("identify", std::nullopt, std::nullopt, std::string("short"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "bad LAN key base64: length is not a multiple of 4");
  EXPECT_TRUE(device.connections().empty());
}

TEST_F(LanCommandTest, WrongKeyIsRefusedByTheControllerWithoutAnAck) {
  LogCapture log;
  auto result = send("identify", std::nullopt, std::nullopt, key_text(make_key(99)), std::nullopt, quick());
  ASSERT_FALSE(result);
  // Without an ack the client can report just a TCP error, not that the key was wrong; the reason
  // is found in the controller's refusals. The closing " B)" ends the count of bytes being sent.
  EXPECT_TRUE(result.error().starts_with("TCP :" + std::to_string(device.tcp_port()) + " error: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(" B)")) << result.error();
  ASSERT_EQ(device.refusals().size(), 1u);
  EXPECT_EQ(device.refusals()[0].reason, "AES-GCM auth failed \u2014 frame dropped");
  ASSERT_EQ(log.err().size(), 1u);
  EXPECT_TRUE(log.err()[0].starts_with("[lan] 127.0.0.1:" + std::to_string(device.tcp_port()) + " 'identify' (")) << log.err()[0];
}

TEST_F(LanCommandTest, AcksThatDoNotOpenFailWithTheOpenText) {
  // Pointers to members let one loop set either fault. A changed ack and one sealed with another
  // key give the same text, since the GCM tag check fails alike for both.
  for (auto fault : {&LanFaults::tamper_ack, &LanFaults::ack_with_other_key}) {
    LanFaults faults;
    faults.*fault = true;
    device.set_faults(faults);
    auto result = send("identify", std::nullopt, std::nullopt, std::nullopt, std::nullopt, quick());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "AES-GCM auth failed \u2014 frame dropped");
  }
}

// An "ok" that names another request (a replayed or stale one) is not this
// request's answer; an ack without an id is taken as before.
TEST_F(LanCommandTest, AcksForAnotherRequestAreRefused) {
  struct Case {
    // Unset means no override. A held value stands in for the id, and an empty text counts as an
    // id that doesn't match, not as a missing one.
    std::optional<Json> ack_id;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, true},       // the controller echoes the id
      {Json(nullptr), true},      // no id in the ack
      {Json("req-other"), false},
      {Json(""), false},
      {Json(7), false},
  };
  for (const auto& c : cases) {
    LanFaults faults;
    faults.ack_id = c.ack_id;
    device.set_faults(faults);
    auto result = send("identify", std::nullopt, "req-1", std::nullopt, std::nullopt, quick());
    const std::string shown = c.ack_id ? c.ack_id->dump() : "echo";
    if (c.accepted) {
      EXPECT_TRUE(result) << shown;
    } else {
      ASSERT_FALSE(result) << shown;
      // dump() keeps the JSON quotes, so the message tells the text "req-other" from the number 7.
      EXPECT_EQ(result.error(), "the controller answered another request (" + c.ack_id->dump() + ", not \"req-1\")");
    }
  }
}

TEST_F(LanCommandTest, BrokenAcksFailWithTheirOwnText) {
  // This must be the key the client uses: the JSON cases have to open before their content can be
  // judged, and with another key they would fail with the authentication text instead.
  const Key k = make_key(1);
  auto not_json = seal_frame(k, Direction::device_to_app, 1, as_bytes(std::string_view("{oops")));
  auto own_direction = seal_frame(k, Direction::app_to_device, 1, as_bytes(std::string_view("{}")));
  // The outer object is one level and the arrays are 128 more, which makes 129, one past the
  // limit.
  const std::string deep_text = R"({"status":"ok","data":)" + std::string(128, '[') + std::string(128, ']') + "}";
  auto deep = seal_frame(k, Direction::device_to_app, 1, as_bytes(std::string_view(deep_text)));
  struct Case {
    Bytes reply;
    std::string error_start;
  };
  // The empty message announces a length of 0 and so fails as a frame. The last reply announces
  // 0x40, that is 64 bytes, and sends a single one, so it fails as a TCP error before there is a
  // frame to open.
  const std::vector<Case> cases = {
      {message({}), "frame too short"},
      {message(*not_json), "bad ack JSON: "},
      {message(*deep), "bad ack JSON: nested deeper than 128 levels"},
      {message(*own_direction), "unexpected direction byte on inbound frame"},
      {Bytes{0x40, 0x00, 0x01}, "TCP :"},  // the peer closes before the announced body
  };
  for (const auto& c : cases) {
    RawServer server(c.reply);
    auto result = send("identify", std::nullopt, std::nullopt, std::nullopt, server.port(), quick());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
  }
}

TEST_F(LanCommandTest, ControllerRefusesReplayedAndOlderFrames) {
  // Frames sealed by hand and sent as they would be, to replay them.
  auto first = seal(key, as_bytes(request_text(Json::object(), "identify", "a")));
  // Sealed later, so it carries the higher counter. It is sent first below, which makes the other
  // frame too old although the controller has not seen it yet.
  auto second = seal(key, as_bytes(request_text(Json::object(), "identify", "b")));
  ASSERT_TRUE(first && second);
  // Waits for just the two length bytes of an ack: a refused frame gets none, and the read reports
  // an error. Connecting and writing throw instead, so a failure there is not mistaken for a
  // refusal.
  auto exchange = [&](const Bytes& frame) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), device.tcp_port()});
    asio::write(socket, asio::buffer(message(frame)));
    std::array<std::uint8_t, 2> length{};
    std::error_code error;
    asio::read(socket, asio::buffer(length), error);
    return !error;  // an ack came back
  };
  EXPECT_TRUE(exchange(*second));
  EXPECT_FALSE(exchange(*second));  // the same frame again
  EXPECT_FALSE(exchange(*first));   // an older counter
  auto refusals = device.refusals();
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].reason, "replay");
  EXPECT_EQ(refusals[1].reason, "replay");
  // The refusals leave the controller usable. To be taken here, the client's own frame has to
  // carry a counter above that of the second frame.
  ASSERT_TRUE(send("identify", std::nullopt, std::nullopt, std::nullopt, std::nullopt, quick()));
}

TEST_F(LanCommandTest, OneEndpointServesOneConversationAtATimeOthersRunInParallel) {
  devsim::LanController other(rt.executor(), devsim::LanControllerOptions{.key = key});
  ASSERT_TRUE(other.start());
  LanFaults slow;
  // With this delay and the hold set below, two commands on one lane need at least 150 + 100 + 150
  // = 400 ms. The command to the other controller has to finish in less.
  slow.ack_delay = 150ms;
  device.set_faults(slow);
  other.set_faults(slow);
  Limits limits;
  limits.lane_hold = 100ms;

  const auto start = Clock::now();
  auto a = rt.spawn_future(lan_send_command("127.0.0.1", device.tcp_port(), key_b64, "a", "identify", {}, limits));
  auto b = rt.spawn_future(lan_send_command("127.0.0.1", device.tcp_port(), key_b64, "b", "identify", {}, limits));
  auto c = rt.spawn_future(lan_send_command("127.0.0.1", other.tcp_port(), key_b64, "c", "identify", {}, limits));
  // Waited for first, so that the time taken next is that of the other controller's command and
  // not of the two that share a lane.
  ASSERT_TRUE(c.get());
  const auto other_done = Clock::now();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());

  // The other controller's command did not wait behind an exchange on this lane.
  EXPECT_LT(ms_between(start, other_done), 150 + 100 + 150);
  EXPECT_EQ(device.max_open_connections(), 1u);
  auto connections = device.connections();
  ASSERT_EQ(connections.size(), 2u);
  // The closing time is optional and is read through below. The bound there is the 100 ms hold
  // less 5 ms of slack.
  ASSERT_TRUE(connections[0].closed);
  // The second conversation starts only after the first one's hold.
  EXPECT_GE(ms_between(*connections[0].closed, connections[1].opened), 95);
  other.stop();
}

TEST_F(LanCommandTest, QueuedRequestsReachTheControllerInCounterOrder) {
  // A controller that insists on increasing counters refuses nothing, however
  // many requests queue on its lane at once.
  std::vector<std::future<Result<Json>>> pending;
  for (int i = 0; i < 12; ++i) {
    pending.push_back(rt.spawn_future(
        lan_send_command("127.0.0.1", device.tcp_port(), key_b64, {}, "identify", {}, quick())));
  }
  for (auto& p : pending) ASSERT_TRUE(p.get());
  EXPECT_TRUE(device.refusals().empty());
  auto requests = device.requests();
  ASSERT_EQ(requests.size(), 12u);
  // Strictly rising in order of arrival. A request overtaken by one with a higher counter would
  // have been refused as a replay.
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GT(requests[i].counter, requests[i - 1].counter);
}

TEST_F(LanCommandTest, SilentControllerTimesOutAndTheNextCommandStartsWithoutHold) {
  LanFaults silent;
  silent.silent = true;
  device.set_faults(silent);
  Limits limits;
  limits.lane_exchange = 150ms;
  // Set well above the exchange limit, so that a hold kept after a timeout would show plainly in
  // the gap between the two connections.
  limits.lane_hold = 400ms;
  LogCapture log;

  // Both are started together on one lane. The second waits behind the first for about 150 ms and
  // still gets a connection and a time limit of its own, so waiting in the queue does not use up
  // the limit.
  auto a = rt.spawn_future(lan_send_command("127.0.0.1", device.tcp_port(), key_b64, {}, "get_storage", {}, limits));
  auto b = rt.spawn_future(lan_send_command("127.0.0.1", device.tcp_port(), key_b64, {}, "get_storage", {}, limits));
  const std::string port = std::to_string(device.tcp_port());
  EXPECT_EQ(a.get().error(), "TCP :" + port + " timed out after 150 ms");
  EXPECT_EQ(b.get().error(), "TCP :" + port + " timed out after 150 ms");
  auto connections = device.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_LT(ms_between(connections[0].opened, connections[1].opened), 150 + 300);  // a hold would make it 550
  ASSERT_FALSE(log.err().empty());
  EXPECT_EQ(log.err()[0], "[lan] 127.0.0.1:" + port + " 'get_storage' timed out after 150 ms");
}

// A listener whose accept queue is full and never drained: the kernel drops
// further handshakes, so a connection to it never completes.
class FullListener {
 public:
  FullListener() : acceptor_(context_) {
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.bind(local);
    // The smallest backlog, so that the one connection made by filler_ takes up the queue. That
    // connect returns although nobody accepts it, because the kernel completes the handshake by
    // itself.
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  tcp::socket filler_{context_};
};

// The limit ends whichever step is waiting, for an address and for a name
// (which takes another road to its deadline).
TEST_F(LanCommandTest, TheLimitEndsAConnectOrAReadThatNeverCompletes) {
  LanFaults silent;
  silent.silent = true;
  device.set_faults(silent);
  FullListener full;
  Limits limits;
  limits.lane_exchange = 150ms;
  limits.lane_hold = 0ms;
  struct Case {
    std::string host;
    std::uint16_t port;
  };
  // Four cases with two places to wait: the silent controller takes the connection and sends no
  // ack, so the read waits, while the full listener keeps the connect itself waiting. They must
  // end with the same text.
  for (const Case& c : {Case{"127.0.0.1", device.tcp_port()}, Case{"localhost", device.tcp_port()},
                        Case{"127.0.0.1", full.port()}, Case{"localhost", full.port()}}) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    const auto start = Clock::now();
    auto result = run(rt, lan_send_command(c.host, c.port, key_b64, {}, "identify", {}, limits));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "TCP :" + std::to_string(c.port) + " timed out after 150 ms");
    // The 2000 ms are slack for a busy machine; without the limit these calls would go on waiting.
    EXPECT_LT(ms_between(start, Clock::now()), 150 + 2000);
  }
}

TEST_F(LanCommandTest, RefusedConnectionAnswersAfterTheHold) {
  // The connection is refused, not left waiting, so the 150 ms measured below are the lane's hold.
  // A timeout, as with the silent controller above, goes without one.
  const std::uint16_t port = closed_port();
  Limits limits;
  limits.lane_hold = 150ms;
  const auto start = Clock::now();
  auto result = send("identify", std::nullopt, std::nullopt, std::nullopt, port, limits);
  ASSERT_FALSE(result);
  EXPECT_GE(ms_between(start, Clock::now()), 150);
  // The id the client makes is not known here, but its length is, and the frame's size depends on
  // length alone. 36 letters serve as well.
  const std::size_t frame = sealed_size(request_text(Json::object(), "identify", std::string(36, 'x')).size());
  EXPECT_EQ(result.error(), "TCP :" + std::to_string(port) + " error: Connection refused (sending " +
                                std::to_string(frame) + " B)");
}

TEST_F(LanCommandTest, FramesUpToTheLengthPrefixGoOthersAreRefusedBeforeTheLane) {
  // {"args":{"content":"…","file":"big"},"command":"write_file","id":"big-1"}
  const std::string empty = request_text(Json{{"content", ""}, {"file", "big"}}, "write_file", "big-1");
  // The text with empty content takes 72 bytes, so fill is 65535 - 26 - 72 = 65437. An x takes one
  // byte in JSON, so this content brings the frame to the most the two-byte prefix can tell.
  const std::size_t fill = 65535 - 26 - empty.size();
  auto fits = send("write_file", Json{{"content", std::string(fill, 'x')}, {"file", "big"}}, "big-1", std::nullopt,
                   std::nullopt, quick());
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ((*fits)["status"], "ok");
  EXPECT_EQ(device.files()["big"].size(), fill);

  // One byte more is too many. The connection count below stays at 1, that of the command that
  // fitted.
  auto over = send("write_file", Json{{"content", std::string(fill + 1, 'x')}, {"file", "big"}}, "big-1");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "command frame exceeds 64 KiB length prefix");
  EXPECT_EQ(device.connections().size(), 1u);
}

}  // namespace
}  // namespace zelvo::lan_client

namespace zelvo::lan_client {
namespace {

// One controller on two roads: its Bluetooth side and its LAN side share one firmware model.
struct TwoRoads {
  // Static because it runs in the constructor's initializer list, before the object is complete.
  static devsim::LegacyControllerOptions ble_options(std::shared_ptr<devsim::ControllerModel> model) {
    devsim::LegacyControllerOptions options;
    options.shared_model = std::move(model);
    return options;
  }
  TwoRoads(asio::any_io_executor executor, const Key& key)
      : ble(ble_options(model)), lan(std::move(executor), devsim::LanControllerOptions{.key = key, .shared_model = model}) {}
  // Members are made in the order they are declared, so model exists before ble and lan take it.
  // Declared below them, it would be handed over before it was made. The two sides get the same
  // pointer and so share files, outputs and record.
  std::shared_ptr<devsim::ControllerModel> model = std::make_shared<devsim::ControllerModel>();
  devsim::LegacyController ble;
  devsim::LanController lan;
};

// One device on two roads: what is written over the LAN is what the Bluetooth
// side reads, and the other way round.
TEST_F(LanCommandTest, TheLanSideAnswersTheFilesOfTheSameControllerModel) {
  // Hides the fixture's device, while send() still defaults to that one; this is why the calls
  // here pass lan.tcp_port(). The binding names the members in their declared order.
  TwoRoads device(rt.executor(), key);
  auto& [model, ble, lan] = device;
  ASSERT_TRUE(lan.start().has_value());

  auto written = send("write_file", Json{{"file", "trigger1.json"}, {"content", R"({"triggers":[]})"}}, "w-1",
                      std::nullopt, lan.tcp_port(), quick());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["data"]["md5"], devsim::model_md5_hex(R"({"triggers":[]})"));
  // Written over the LAN without a leading slash, the file is listed on the Bluetooth side with
  // one.
  EXPECT_EQ(ble.files().at("/trigger1.json"), R"({"triggers":[]})");

  // The Bluetooth side is connected before it is written to. The callback drops what it is handed,
  // because the outcome is read back over the LAN.
  ble.on_connect([](const platform::ble::Uuid&, Bytes) {});
  ASSERT_TRUE(ble.on_write(platform::ble::Uuid(devsim::legacy_gatt::command), as_bytes(R"(SAVE_FILE:/show.json:{"shows":[]})"),
                           platform::ble::WriteType::with_response));
  auto read = send("read_file", Json{{"file", "show.json"}}, "r-1", std::nullopt, lan.tcp_port(), quick());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["data"], R"({"shows":[]})");
  auto listed = send("list_files", Json{{"storage", "SPIFFS"}, {"path", "/"}}, "l-1", std::nullopt, lan.tcp_port(),
                     quick());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["data"]["files"].size(), 2u);
  // Four entries in order: the LAN write, the Bluetooth save, the LAN read and the LAN listing. So
  // entry 1 came by the legacy road and entry 2 by the LAN again.
  const auto record = model->record();
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[1].road, devsim::Road::legacy);
  EXPECT_EQ(record[2].road, devsim::Road::lan);
  lan.stop();
}

// One firmware: a REBOOT over Bluetooth restarts the LAN side too, so its
// status reports tell the new boot, and what ran there before stands no more.
TEST_F(LanCommandTest, ABluetoothRebootRestartsWhatTheLanSideReports) {
  TwoRoads device(rt.executor(), key);
  auto& [model, ble, lan] = device;
  ASSERT_TRUE(lan.start().has_value());
  ASSERT_TRUE(send("run_trigger", Json{{"trigger", 0}}, "t-1", std::nullopt, lan.tcp_port(), quick()));
  // Lets the uptime grow, since the one reported after the reboot must come out strictly lower.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto before = Json::parse(lan.status_report());
  EXPECT_EQ(before["show"]["running"], true);
  // Two reports with no reboot between them name the same boot, so the change seen later comes
  // from the REBOOT and not from asking.
  EXPECT_EQ(Json::parse(lan.status_report())["boot"], before["boot"]);

  ble.on_connect([](const platform::ble::Uuid&, Bytes) {});
  ASSERT_TRUE(ble.on_write(platform::ble::Uuid(devsim::legacy_gatt::command), as_bytes("REBOOT"), platform::ble::WriteType::with_response));
  // Asked of the LAN side, which was not told of the reboot itself: the news can reach it just
  // through the shared model.
  const auto after = Json::parse(lan.status_report());
  EXPECT_NE(after["boot"], before["boot"]);
  EXPECT_LT(after["up"].get<std::uint64_t>(), before["up"].get<std::uint64_t>());
  EXPECT_EQ(after["show"]["running"], false);
  // Told once: the next report is of the same boot.
  EXPECT_EQ(Json::parse(lan.status_report())["boot"], after["boot"]);
  lan.stop();
}

TEST_F(LanCommandTest, TheOutputCurrentReadingNamesEachOutputAndFollowsWhatIsOn) {
  ASSERT_TRUE(send("set_output", Json{{"output", "output2"}, {"state", "on"}}, "on-2", std::nullopt, std::nullopt, quick()));
  auto read = send("get_output_amperage", Json::object(), "a-1", std::nullopt, std::nullopt, quick());
  ASSERT_TRUE(read) << read.error();
  const auto& outputs = (*read)["data"]["outputs"];
  ASSERT_TRUE(outputs.is_array());
  ASSERT_GE(outputs.size(), 2u);
  // Entry i stands for output i + 1: the first was left off and reads 0.0, the second was switched
  // on and reads 0.42. The "amperage" list checked last gives the same reading at the same place,
  // without an id.
  EXPECT_EQ(outputs[0], (Json{{"id", 1}, {"amps", 0.0}}));
  EXPECT_EQ(outputs[1], (Json{{"id", 2}, {"amps", 0.42}}));
  EXPECT_EQ((*read)["data"]["amperage"][1], 0.42);
}

// What a test or a user reads of a controller told something over WiFi: the
// record names each LAN command as sent (without a write's content), and an
// output switched there is switched in the firmware every road reads.
TEST_F(LanCommandTest, TheRecordListsTheLanCommandsAndASetOutputSwitchesTheFirmwaresOutput) {
  // The test keeps its own hold on the model, so it can read the firmware's outputs and record
  // directly. The fixture's controller plays no part, hence the port in the calls.
  auto model = std::make_shared<devsim::ControllerModel>();
  devsim::LanController lan(rt.executor(), devsim::LanControllerOptions{.key = key, .shared_model = model});
  ASSERT_TRUE(lan.start().has_value());
  const auto port = lan.tcp_port();
  ASSERT_TRUE(send("set_output", Json{{"output", "output2"}, {"state", "on"}}, "on-2", std::nullopt, port, quick()));
  ASSERT_TRUE(send("get_output_amperage", Json::object(), "a-1", std::nullopt, port, quick()));
  ASSERT_TRUE(send("write_file", Json{{"file", "t.json"}, {"content", "{}"}}, "w-1", std::nullopt, port, quick()));
  (void)send("read_file", Json{{"file", "missing.json"}}, "r-1", std::nullopt, port, quick());
  // The map holds just the output that was switched. After the "off" below, which names it by the
  // number 2 and not as "output2", the entry stays and turns false.
  EXPECT_EQ(model->outputs().outputs, (std::map<std::uint32_t, bool>{{2, true}}));
  ASSERT_TRUE(send("set_output", Json{{"output", 2}, {"state", "off"}}, "off-2", std::nullopt, port, quick()));
  EXPECT_EQ(model->outputs().outputs, (std::map<std::uint32_t, bool>{{2, false}}));

  std::vector<std::string> seen;
  // Folds an entry into one text: name, argument, and " refused" when it failed. A command with an
  // empty argument keeps the space, as in "get_output_amperage ". The read of the missing file,
  // whose result is dropped above, is checked here.
  for (const auto& r : model->record()) {
    EXPECT_EQ(r.road, devsim::Road::lan) << r.name;
    seen.push_back(r.name + " " + r.argument + (r.ok ? "" : " refused"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(set_output {"output":"output2","state":"on"})", "get_output_amperage ",
                      R"(write_file {"file":"t.json"})", R"(read_file {"file":"missing.json"} refused)",
                      R"(set_output {"output":2,"state":"off"})"}));
  lan.stop();
}

}  // namespace
}  // namespace zelvo::lan_client
