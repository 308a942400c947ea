/*
 * Checks that a file sent to the controller in stages arrives whole, or fails with an error that
 * names the cause. The chunking rules are tried on literals first; the transfers then run over
 * loopback, mostly against a simulated controller whose faults are set beforehand and whose
 * recorded requests, connections and files are read afterwards. A good write is a begin, numbered
 * chunks and an end on one connection, and a stage that fails once the begin has yielded a
 * transfer id is followed by a cancel on a fresh connection. Later tests let single commands
 * compete with a write for the controller's lane, and the last ones make connects fail or hang.
 */
#include "lan_client/staged_write.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <thread>

#include "lan_client/command.hpp"
#include "lan_client/frame.hpp"
#include "lan_test_support.hpp"
#include "platform/crypto/md5.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;

// The digest as hex text, the form in which the requests, the acks and the log line carry it.
std::string md5_of(std::string_view text) { return platform::encoding::hex_encode(*platform::crypto::md5(as_bytes(text))); }

// 10 KiB of mixed text: ASCII, two-, three- and four-byte characters, so chunk
// limits fall inside characters.
std::string mixed_text(std::size_t size) {
  // The pieces make a cycle of 18 bytes. With 1024-byte chunks the third limit, 3072, is byte 12
  // of a cycle, inside the four-byte character at bytes 10 to 13, so that chunk has to end at
  // 3070.
  const std::string_view pieces[] = {"show ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\x83", "\"q\"\n"};
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += pieces[i % 5];
  while (text.size() > size) text.pop_back();
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  // The lead byte goes as well, even if its character was complete: a size of 10 holds "show ",
  // the two-byte and the three-byte character, and comes back as 7 bytes. The text stays valid
  // UTF-8 but may be up to four bytes short, so the tests compare with content.size().
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

class StagedWriteTest : public LanTest {
 protected:
  // Blocks until the transfer has ended. The tests read the controller's records straight
  // afterwards, so the cancel of a failed transfer has to be through by then.
  Result<Json> write(std::string file, std::string content, Limits limits = quick()) {
    return run(rt, lan_write_file_staged("127.0.0.1", device.tcp_port(), key_b64, std::move(file),
                                         std::move(content), limits));
  }
  // Drops the pause kept between one connection to a controller and the next, which would slow the
  // tests that cancel. TransferHoldsTheLaneAgainstCommands sets a pause of its own to measure it.
  static Limits quick() {
    Limits limits;
    limits.lane_hold = 0ms;
    return limits;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& r : device.requests()) names.push_back(r.command);
    return names;
  }
};

TEST(ChunkSize, FollowsTheControllerWithinBounds) {
  struct Case {
    const char* data;
    std::size_t size;
  };
  // The controller's chunk_max is followed up to 1400, so 4000 gives 1400 and 512 stays 512. Zero,
  // a negative number, a fraction, a number in quotes, a missing field or null data falls back to
  // 1024.
  const Case cases[] = {
      {R"({"chunk_max":4000})", 1400}, {R"({"chunk_max":512})", 512}, {R"({"chunk_max":1400})", 1400},
      {R"({"chunk_max":0})", 1024},    {R"({"chunk_max":-1})", 1024}, {R"({"chunk_max":512.5})", 1024},
      {R"({"chunk_max":"512"})", 1024}, {R"({"xfer":"a"})", 1024},    {"null", 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_size_for(Json::parse(c.data)), c.size) << c.data;
}

// The result is the end offset of the chunk that starts at the second argument, not its length:
// from 4 with a size of 4, "abcde" ends at 5.
TEST(ChunkEnd, CutsOnCharacterBoundariesAndAlwaysProgresses) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  EXPECT_EQ(chunk_end("abcd", 0, 4), 4u);
  EXPECT_EQ(chunk_end("abcde", 0, 4), 4u);
  EXPECT_EQ(chunk_end("abcde", 4, 4), 5u);
  EXPECT_EQ(chunk_end("ab" + euro, 0, 4), 2u);  // the euro sign goes whole into the next chunk
  EXPECT_EQ(chunk_end("ab" + euro, 2, 4), 5u);
  // Stepping back from offset 1 to a character boundary would give 0, an empty chunk, and a caller
  // looping over the text would stand still; the end moves forward past the whole character
  // instead.
  EXPECT_EQ(chunk_end(euro + "x", 0, 1), 3u);   // a chunk size below the character's length
  EXPECT_EQ(chunk_end(euro + "x", 3, 1), 4u);
}

TEST_F(StagedWriteTest, WritesTenKibInChunksAndChecksTheMd5) {
  LogCapture log;
  const std::string content = mixed_text(10 * 1024);
  auto result = write("/show.json", content);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["md5"], md5_of(content));
  EXPECT_EQ(device.files()["show.json"], content);

  auto requests = device.requests();
  // At most 1024 bytes go into a chunk, so 10240 bytes need ten or more, plus the begin and the
  // end. Cuts before a split character can add another.
  ASSERT_GE(requests.size(), 12u);
  EXPECT_EQ(requests.front().command, "write_file_begin");
  // Digest and size are declared before the first chunk. The size counts UTF-8 bytes, not
  // characters, and not the longer JSON-escaped form.
  EXPECT_EQ(requests.front().args,
            (Json{{"encoding", "utf8"}, {"file", "/show.json"}, {"md5", md5_of(content)}, {"size", content.size()}}));
  EXPECT_EQ(requests.back().command, "write_file_end");
  std::string joined;
  // The chunks lie between the begin and the end, so request i carries sequence number i - 1,
  // counted from 0.
  for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
    EXPECT_EQ(requests[i].command, "write_file_chunk");
    EXPECT_EQ(requests[i].args["seq"], i - 1);
    const auto piece = requests[i].args["data"].get<std::string>();
    EXPECT_LE(piece.size(), kDefaultChunkSize);
    EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80) << "chunk " << i - 1 << " starts mid-character";
    joined += piece;
  }
  EXPECT_EQ(joined, content);
  EXPECT_EQ(device.connections().size(), 1u);  // one connection for the whole transfer

  const auto lines = log.out();
  ASSERT_EQ(lines.size(), 1u);
  // The timings differ from run to run, so the line is checked up to them and after them. Two
  // requests, the begin and the end, do not count as chunks.
  const std::string prefix = "[lan] 127.0.0.1:" + std::to_string(device.tcp_port()) + " staged write '/show.json' ok (" +
                             std::to_string(content.size()) + " B, " + std::to_string(requests.size() - 2) + " chunks, ";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms/trip, md5 " + md5_of(content) + ")")) << lines[0];
}

TEST_F(StagedWriteTest, EmptyContentIsBeginAndEnd) {
  // With no bytes to send there must be no empty chunk either, yet the begin still declares a size
  // and a digest.
  auto result = write("empty.txt", "");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(commands(), (std::vector<std::string>{"write_file_begin", "write_file_end"}));
  EXPECT_EQ(device.requests()[0].args["md5"], "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(device.requests()[0].args["size"], 0);
}

TEST_F(StagedWriteTest, ControllerChunkLimitIsHonoured) {
  LanFaults faults;
  // The limit applies from the first chunk on, since the client learns it before it cuts any.
  faults.chunk_max = 512;
  device.set_faults(faults);
  ASSERT_TRUE(write("a.txt", std::string(1025, 'a')));
  EXPECT_EQ(commands().size(), 2u + 3u);  // 512 + 512 + 1
}

TEST_F(StagedWriteTest, RefusedChunkFailsTheTransferAndCancelsIt) {
  LogCapture log;
  LanFaults faults;
  // The number is the chunk's sequence number, so the third chunk is refused. 5000 bytes make five
  // chunks, four of 1024 and one of 904, hence "chunk 2 of 5" below.
  faults.reject_chunk = 2;
  device.set_faults(faults);
  auto result = write("big.txt", std::string(5000, 'x'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "chunk 2 of 5: 'write_file_chunk' rejected: error (flash_write_failed)");

  auto requests = device.requests();
  ASSERT_FALSE(requests.empty());
  const auto& cancel = requests.back();
  EXPECT_EQ(cancel.command, "write_file_cancel");
  EXPECT_EQ(cancel.args, (Json{{"xfer", "x1"}}));  // the id the controller handed out
  EXPECT_EQ(cancel.connection, 1u);  // on a fresh connection
  // Two chunks were accepted, but no file may appear before the end of a transfer.
  EXPECT_TRUE(device.files().empty());

  const auto lines = log.err();
  ASSERT_EQ(lines.size(), 1u);
  // The count is of chunks the controller accepted, 0 and 1, without the refused one. The cancel
  // adds no line of its own.
  EXPECT_TRUE(lines[0].starts_with("[lan] 127.0.0.1:" + std::to_string(device.tcp_port()) +
                                   " staged write 'big.txt' (5000 B, 2 chunks, "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms) failed: " + result.error())) << lines[0];
}

TEST_F(StagedWriteTest, DifferentStoredMd5FailsAndCancels) {
  LanFaults faults;
  // The controller accepts each stage here; the client finds the fault itself by comparing the
  // reported digest with the one it sent, and cancels although the content had gone out in full.
  faults.report_other_md5 = true;
  device.set_faults(faults);
  const std::string content = "abc";
  auto result = write("f.txt", content);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "device stored a different file: sent md5 " + md5_of(content) + ", device reports " +
                                md5_of("something else"));
  EXPECT_EQ(commands().back(), "write_file_cancel");
}

TEST_F(StagedWriteTest, BeginWithoutTransferIdIsNotCancelled) {
  LanFaults faults;
  faults.begin_without_xfer = true;
  device.set_faults(faults);
  auto result = write("f.txt", "abc");
  ASSERT_FALSE(result);
  // Without an id a cancel could not say which transfer it means, so none is sent and no second
  // connection is opened.
  EXPECT_EQ(result.error(), "write_file_begin ack carried no xfer id");
  EXPECT_EQ(commands(), std::vector<std::string>{"write_file_begin"});
  EXPECT_EQ(device.connections().size(), 1u);
}

TEST_F(StagedWriteTest, AckForAnotherRequestFailsTheTransfer) {
  LanFaults faults;
  faults.ack_id = "an-earlier-request";
  device.set_faults(faults);
  auto result = write("f.txt", "abc");
  ASSERT_FALSE(result);
  // An answer is matched to its request by id, so a stale ack is not taken for the current stage.
  // The client's own id is not known to the test, so the text is checked just up to it.
  EXPECT_NE(result.error().find("the controller answered another request (\"an-earlier-request\", not \""),
            std::string::npos)
      << result.error();
}

TEST_F(StagedWriteTest, ChunkInflatedByEscapingPastTheCeilingFails) {
  LanFaults faults;
  faults.chunk_max = 1400;
  device.set_faults(faults);
  // The chunk size counts raw bytes but the ceiling counts the frame: 1400 quotes fit the chunk
  // limit and become 2800 bytes once escaped. The client refuses the frame before sending it, so
  // the controller sees no chunk.
  auto result = write("q.txt", std::string(1400, '"'));  // each quote goes out as \"
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("chunk 0 of 1: 'write_file_chunk' frame is ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(" B, over the 2048 B lane ceiling (lan-control.md \u00a72)")) << result.error();
  EXPECT_EQ(commands(), (std::vector<std::string>{"write_file_begin", "write_file_cancel"}));
}

TEST_F(StagedWriteTest, TransferHoldsTheLaneAgainstCommands) {
  LanFaults slow;
  // 3000 bytes take three chunks, five acks with the begin and the end, so the transfer lasts some
  // 150 ms and the command surely arrives while it holds the lane.
  slow.ack_delay = 30ms;
  device.set_faults(slow);
  Limits limits;
  limits.lane_hold = 80ms;
  auto transfer = rt.spawn_future(
      lan_write_file_staged("127.0.0.1", device.tcp_port(), key_b64, "f.txt", std::string(3000, 'y'), limits));
  // The command is started once the transfer has its connection; otherwise it might win the lane
  // and go first.
  ASSERT_TRUE(eventually([&] { return !device.connections().empty(); }));
  auto command = rt.spawn_future(lan_send_command("127.0.0.1", device.tcp_port(), key_b64, {}, "identify", {}, limits));
  ASSERT_TRUE(transfer.get());
  ASSERT_TRUE(command.get());
  auto connections = device.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(device.max_open_connections(), 1u);
  ASSERT_TRUE(connections[0].closed);
  // Slightly less than the 80 ms of lane_hold, because both times are taken on the controller's
  // side and not where the client waits.
  EXPECT_GE(ms_between(*connections[0].closed, connections[1].opened), 75);
  EXPECT_EQ(commands().back(), "identify");
}

// An off must not wait behind a long upload, and a controller may serve one
// connection at a time: an urgent command sent during a staged write goes
// between two of its chunks on the write's own connection, ahead of a command
// that waits in order, sealed at its turn, so the controller sees one
// conversation whose counters only rise.
TEST_F(StagedWriteTest, AnUrgentCommandGoesBetweenTwoChunksOnTheWritesConnection) {
  // With one connection served at a time, an urgent command that opened its own would be left
  // waiting until the write closed.
  devsim::LanController single(rt.executor(), {.key = key, .one_connection_at_a_time = true});
  ASSERT_TRUE(single.start());
  LanFaults slow;
  slow.ack_delay = 2ms;
  single.set_faults(slow);
  Limits limits = quick();
  limits.lane_exchange = 2s;  // an off left in the backlog gives up long before the write ends
  const std::string content = mixed_text(64 * 1024);
  auto transfer =
      rt.spawn_future(lan_write_file_staged("127.0.0.1", single.tcp_port(), key_b64, "media.txt", content, limits));
  const auto names_of = [&] {
    std::vector<std::string> names;
    for (const auto& r : single.requests()) names.push_back(r.command);
    return names;
  };
  // Some chunks are through and most of the 64 KiB is still to come, so both commands meet a write
  // in progress.
  ASSERT_TRUE(eventually([&] { return std::ranges::count(names_of(), "write_file_chunk") >= 3; }));
  Json off = Json::object();
  off["output"] = "output2";
  off["state"] = "off";
  auto in_order = rt.spawn_future(lan_send_command("127.0.0.1", single.tcp_port(), key_b64, {}, "identify", {}, limits));
  std::this_thread::sleep_for(5ms);  // the in-order command waits first
  auto urgent = rt.spawn_future(lan_send_command("127.0.0.1", single.tcp_port(), key_b64, {}, "set_output", off,
                                                 limits, process_lanes(), LaneTurn::urgent));
  // A bounded wait: if the urgent command were never given its turn, get() alone would hang the
  // test run.
  ASSERT_EQ(urgent.wait_for(kHang), std::future_status::ready);
  auto urgent_ack = urgent.get();
  ASSERT_TRUE(urgent_ack) << urgent_ack.error();
  EXPECT_EQ((*urgent_ack)["status"], "ok");
  auto written = transfer.get();
  ASSERT_TRUE(written) << written.error();
  auto identified = in_order.get();
  ASSERT_TRUE(identified) << identified.error();

  EXPECT_EQ(single.files().at("media.txt"), content);
  EXPECT_FALSE(single.outputs_on().contains(2));
  const auto names = names_of();
  // Gives the first position of a name, or names.size() if it is absent. An absent "identify"
  // would therefore pass the order check below, which is why it is also expected as the last name.
  const auto at = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("write_file_begin"), at("set_output"));
  EXPECT_LT(at("set_output"), at("write_file_end"));
  EXPECT_LT(at("write_file_end"), at("identify"));
  EXPECT_EQ(names.back(), "identify");
  // The off came on the transfer's connection, which stayed open around it,
  // with a counter above the frame before it; the in-order command had a
  // connection of its own after the transfer's.
  const auto requests = single.requests();
  const auto off_request = static_cast<std::size_t>(at("set_output"));
  // Guards the index of the request before it; the request after it exists because write_file_end
  // comes later.
  ASSERT_GT(off_request, 0u);
  EXPECT_EQ(requests[off_request].connection, requests[off_request - 1].connection);
  EXPECT_EQ(requests[off_request + 1].connection, requests[off_request].connection);
  EXPECT_GT(requests[off_request].counter, requests[off_request - 1].counter);
  EXPECT_GT(requests[off_request + 1].counter, requests[off_request].counter);
  // One for the write and one for "identify"; the urgent command opened none.
  EXPECT_EQ(single.connections().size(), 2u);
  EXPECT_TRUE(single.refusals().empty());
}

// An urgent command that fails on the write's connection leaves that
// connection in no known state: the off fails with its own text (and stays
// owed to whoever sent it), and the write fails at its next stage and cancels
// on a fresh connection, as after any failed stage.
TEST_F(StagedWriteTest, AnUrgentCommandThatFailsOnTheWritesConnectionFailsTheWrite) {
  devsim::LanController single(rt.executor(), {.key = key, .one_connection_at_a_time = true});
  ASSERT_TRUE(single.start());
  LanFaults faults;
  faults.ack_delay = 2ms;
  // The controller takes the command but does not answer it, so the exchange runs into the 200 ms
  // limit on the write's connection.
  faults.silent_on = "set_output";
  single.set_faults(faults);
  Limits limits = quick();
  limits.lane_exchange = 200ms;
  auto transfer = rt.spawn_future(
      lan_write_file_staged("127.0.0.1", single.tcp_port(), key_b64, "media.txt", mixed_text(64 * 1024), limits));
  ASSERT_TRUE(eventually([&] { return single.requests().size() >= 3; }));
  Json off = Json::object();
  off["output"] = 2;
  off["state"] = "off";
  auto urgent = run(rt, lan_send_command("127.0.0.1", single.tcp_port(), key_b64, {}, "set_output", off, limits,
                                         process_lanes(), LaneTurn::urgent));
  ASSERT_FALSE(urgent);
  EXPECT_EQ(urgent.error(), "TCP :" + std::to_string(single.tcp_port()) + " timed out after 200 ms");
  ASSERT_EQ(transfer.wait_for(kHang), std::future_status::ready);
  auto written = transfer.get();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("chunk ")) << written.error();
  // The write's error starts with the stage it had reached but gives the other command's failure
  // as the reason, so the two errors can be matched.
  EXPECT_TRUE(written.error().ends_with(": 'set_output' timed out after 200 ms")) << written.error();

  const auto requests = single.requests();
  ASSERT_GE(requests.size(), 2u);
  // No chunk goes out after the unanswered command: a late answer to it could otherwise be read as
  // the chunk's.
  EXPECT_EQ(requests[requests.size() - 2].command, "set_output");
  EXPECT_EQ(requests.back().command, "write_file_cancel");
  // Connections count from 0, so this is the second one, opened after the broken one was given up.
  EXPECT_EQ(requests.back().connection, 1u);
  EXPECT_FALSE(single.files().contains("media.txt"));
}

TEST_F(StagedWriteTest, ConnectFailuresNameThePort) {
  const std::uint16_t port = closed_port();
  auto refused = run(rt, lan_write_file_staged("127.0.0.1", port, key_b64, "f", "x", quick()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TCP :" + std::to_string(port) + " connect failed: Connection refused");

  // The port is still closed, so getting the key error instead of "Connection refused" shows that
  // the key is checked before connecting.
  auto bad_key = run(rt, lan_write_file_staged("127.0.0.1", port, "short", "f", "x", quick()));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "bad LAN key base64: length is not a multiple of 4");
}

// A listener whose accept queue is full: further connects to it hang, as to a
// controller that has dropped off the network.
class FullListener {
 public:
  // Port 0 lets the system pick a free one. With `full` false the first connect gets through, and
  // the caller blocks later ones with fill().
  explicit FullListener(bool full) : acceptor_(context_) {
    const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.bind(local);
    acceptor_.listen(0);
    if (full) fill();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::ip::tcp::socket accept() { return acceptor_.accept(); }
  // Takes the one place in the accept queue.
  void fill() { filler_.connect(acceptor_.local_endpoint()); }

 private:
  // Declared first because the acceptor and the filler are built on it and must go before it. It
  // is not run, as the calls here are blocking ones.
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket filler_{context_};
};

TEST_F(StagedWriteTest, ConnectTimesOutWithinItsLimit) {
  FullListener unreachable(true);
  Limits limits = quick();
  limits.staged_connect = 150ms;
  const auto start = Clock::now();
  auto result = run(rt, lan_write_file_staged("127.0.0.1", unreachable.port(), key_b64, "f", "x", limits));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TCP :" + std::to_string(unreachable.port()) + " connect timed out");
  EXPECT_LT(ms_between(start, Clock::now()), 1000);
}

// The cancel after a failure holds the lane while it connects: it has a limit of
// its own instead of the system's connect time-out of minutes.
TEST_F(StagedWriteTest, CancelConnectIsBounded) {
  // Not full yet: the transfer itself has to connect, and just the cancel's connect is to hang.
  FullListener controller(false);
  // Joined when the test's scope ends, before `controller`, which it uses, is destroyed.
  std::jthread script([&] {
    auto link = controller.accept();  // the transfer; from now on connects hang
    // Done before anything is answered. The client cannot fail, and so cannot start its cancel,
    // until the second answer, so the queue is full by then.
    controller.fill();
    auto answer = [&](std::string_view ack) {
      std::array<std::uint8_t, 2> length{};
      asio::read(link, asio::buffer(length));
      // Frames follow a two-byte length, low byte first: 0x2C 0x01 is 300. The request is read to
      // clear the stream but not opened, since the script answers by position.
      Bytes request(length[0] | length[1] << 8);
      asio::read(link, asio::buffer(request));
      // Sealed as the controller would, with its direction and a fresh counter, so that the client
      // accepts the answer.
      auto frame = seal_frame(key, Direction::device_to_app, next_counter(), as_bytes(ack));
      Bytes out(frame->size() + 2);
      out[0] = static_cast<std::uint8_t>(frame->size() & 0xFF);
      out[1] = static_cast<std::uint8_t>(frame->size() >> 8);
      std::copy(frame->begin(), frame->end(), out.begin() + 2);
      asio::write(link, asio::buffer(out));
    };
    // The transfer id makes a cancel due after the refusal that follows; without one the client
    // would not connect a second time.
    answer(R"({"status":"ok","data":{"xfer":"t1"}})");
    answer(R"({"status":"error","detail":"disk_full"})");
    std::error_code ignored;
    std::array<std::uint8_t, 1> rest{};
    // Keeps the link open so that the client is the one to close it. The error is taken as a value
    // because the end of the stream would otherwise throw and end the process from this thread.
    asio::read(link, asio::buffer(rest), ignored);  // until the client lets go
  });
  Limits limits = quick();
  limits.cancel_connect = 150ms;
  const auto start = Clock::now();
  auto result = run(rt, lan_write_file_staged("127.0.0.1", controller.port(), key_b64, "f", "xyz", limits));
  ASSERT_FALSE(result);
  // The chunk's refusal is reported; the cancel's own time-out does not replace it.
  EXPECT_EQ(result.error(), "chunk 0 of 1: 'write_file_chunk' rejected: error (disk_full)");
  EXPECT_LT(ms_between(start, Clock::now()), 1500);
}

}  // namespace
}  // namespace zelvo::lan_client
