/*
 * Exercises the simulated legacy controller as a Bluetooth client sees it: text commands are
 * written to one characteristic, and answers come back as data and status notifications on two
 * others. The fixture scans, connects, subscribes and opens a single notification stream, which
 * has to happen before the first command. send() then collects data up to the status that ends an
 * answer. Tests whose subject is the order of notifications read the stream raw instead, since
 * send() stops at the first status. Fault settings change how the controller answers, and its
 * options set its files, network, piece size and update delays.
 */
#include "devsim/legacy_controller.hpp"

#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/mock_account_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::devsim {
namespace {

namespace ble = platform::ble;
using nlohmann::json;
using platform::runtime::testing::RuntimeTest;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// A command answered by its status alone leaves the data empty.
struct Answer {
  std::vector<Bytes> data;  // data notifications, in arrival order
  std::string status;       // the status word that ended the answer

  // Joins the pieces with nothing between them, so a reply cut into chunks becomes whole again.
  std::string text() const {
    std::string all;
    for (const auto& d : data) all.append(as_text(d));
    return all;
  }
};

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Starts from the default faults, so a test names just the knobs it turns on.
template <class F>
LegacyFaults faults(F set) {
  LegacyFaults f;
  set(f);
  return f;
}

ble::Characteristic chr(std::string_view uuid) { return {ble::Uuid(uuid), ble::Uuid(legacy_gatt::service), 0}; }

class LegacyControllerTest : public RuntimeTest {
 protected:
  // Options are fixed when the controller is built, so a test sets them before this call; faults
  // can be changed afterwards.
  void connect(LegacyControllerOptions options = {}) {
    controller = std::make_shared<LegacyController>(options);
    control = central.add_peripheral("legacy-1", controller);
    auto adapter = run(central.adapters())->front();
    // The scan filters on the legacy service, so the controller is found only if it advertises
    // that service.
    ASSERT_TRUE(run(adapter->start_scan({{ble::Uuid(legacy_gatt::service)}})));
    auto list = run(adapter->peripherals());
    ASSERT_TRUE(list && list->size() == 1);
    peripheral = list->front();
    ASSERT_TRUE(run(peripheral->connect()));
    ASSERT_TRUE(run(peripheral->discover_services()));
    // Both subscriptions and the stream are in place before any command is written, so no part of
    // an answer can be missed.
    ASSERT_TRUE(run(peripheral->subscribe(chr(legacy_gatt::data))));
    ASSERT_TRUE(run(peripheral->subscribe(chr(legacy_gatt::status))));
    auto opened = run(peripheral->notifications());
    ASSERT_TRUE(opened);
    // One stream serves the whole test. A notification left unread stays in it and is taken for
    // part of the next answer.
    stream = std::move(*opened);
  }

  // Writes one command and collects what the controller sends until its status.
  Answer send(std::string_view text) {
    // Returns at the first status it sees, so it suits answers that end with their status. Where
    // the status comes before the data, the data would be counted towards the next command.
    auto written = run(peripheral->write(chr(legacy_gatt::command), text_bytes(text),
                                         ble::WriteType::with_response));
    EXPECT_TRUE(written) << written.error();
    Answer answer;
    while (true) {
      auto n = run(stream->next());
      // A dropped link ends the stream; the failure is recorded and what came so far is returned,
      // instead of looping for ever.
      if (!n) {
        ADD_FAILURE() << "stream ended before a status for " << text;
        return answer;
      }
      if (n->uuid == legacy_gatt::status) {
        answer.status = std::string(as_text(n->value));
        return answer;
      }
      EXPECT_EQ(n->uuid, legacy_gatt::data);
      answer.data.push_back(n->value);
    }
  }

  // Throws when the joined data is not JSON, which includes an answer with no data at all.
  json parsed(const Answer& a) { return json::parse(a.text()); }

  // Lets the tests run a coroutine without passing the fixture's runtime each time.
  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::runtime::testing::run(rt, std::move(task));
  }

  ble::SimCentral central{{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}};
  std::shared_ptr<LegacyController> controller;
  // The simulated side's handle on the peripheral, used to drop the link from the controller's
  // end.
  std::shared_ptr<ble::SimPeripheralControl> control;
  std::shared_ptr<ble::Peripheral> peripheral;
  std::unique_ptr<ble::NotificationStream> stream;
};

TEST_F(LegacyControllerTest, ExposesTheLegacyServiceWithItsPropertyBits) {
  connect();
  auto cs = peripheral->characteristics();
  ASSERT_THAT(cs, SizeIs(3));
  // The command characteristic has to come first. The other two are checked for notify alone, so
  // their order is left open.
  EXPECT_EQ(cs[0].uuid, legacy_gatt::command);
  EXPECT_TRUE(cs[0].has(ble::property::write | ble::property::write_without_response));
  EXPECT_TRUE(cs[1].has(ble::property::notify));
  EXPECT_TRUE(cs[2].has(ble::property::notify));
  auto props = run(peripheral->properties());
  ASSERT_TRUE(props && *props);
  EXPECT_THAT((*props)->service_uuids, ElementsAre(ble::Uuid(legacy_gatt::service)));
}

TEST_F(LegacyControllerTest, ChunkedReplyBecomesWholeOnlyWithItsLastPiece) {
  LegacyControllerOptions o;
  // Each ü takes two bytes in UTF-8, C3 BC, which gives the cutter a place where it must not cut.
  o.name = "ZELVO-Bühne-Süd";
  o.chunk_size = 16;
  connect(o);
  auto a = send("GET_SYSTEM");
  EXPECT_EQ(a.status, "OK");
  ASSERT_GT(a.data.size(), 2u);
  std::string so_far;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const auto& piece = a.data[i];
    // UTF-8 continuation bytes have the top bits 10. Were ü split, the next piece would start with
    // BC, and BC & C0 is 80, which fails this check.
    EXPECT_LE(piece.size(), 16u);
    // Every notification is valid text on its own: no cut inside a character.
    EXPECT_NE(piece.front() & 0xC0, 0x80) << "piece " << i << " starts inside a character";
    so_far.append(as_text(piece));
    // A client that tries to parse after every piece must not take a partial reply for a whole
    // one, so the text may become a complete object at the last piece and not before.
    const auto whole = json::parse(so_far, nullptr, false);
    EXPECT_EQ(!whole.is_discarded() && whole.is_object(), i + 1 == a.data.size()) << so_far;
  }
  auto system = parsed(a);
  EXPECT_EQ(system["name"], "ZELVO-Bühne-Süd");
  EXPECT_EQ(system["model"], "Brava Stage");
}

TEST_F(LegacyControllerTest, CommandsChangeWhatLaterRepliesShow) {
  connect();
  struct Case {
    const char* command;
    const char* status;
  };
  // The rows run in order and the checks after the loop read what they leave. The name is trimmed
  // and must not be empty, SAVE_FILE needs a second colon before its content, and a show given
  // without a file name must be JSON. The refused rows come after the accepted ones, so they also
  // prove that a refusal changes nothing.
  const Case cases[] = {
      {"SET_NAME: Stage Left ", "OK"},
      {"SET_NAME:", "ERROR"},
      {"SAVE_FILE:cues.json:{\"cues\":[1,2]}", "OK"},
      {"SAVE_FILE:no-content", "ERROR"},
      {"SET_SHOW:{\"title\":\"Night\"}", "OK"},
      {"SET_SHOW:not json", "ERROR"},
      {"NO_SUCH_COMMAND", "ERROR"},
  };
  for (const auto& c : cases) {
    auto a = send(c.command);
    EXPECT_EQ(a.status, c.status) << c.command;
    EXPECT_TRUE(a.data.empty()) << c.command;
  }
  EXPECT_EQ(parsed(send("GET_SYSTEM"))["name"], "Stage Left");
  // The name seen over the air changes too, not only the one in the system reply.
  EXPECT_EQ((*run(peripheral->properties()))->name, "Stage Left");
  EXPECT_EQ(parsed(send("GET_SHOW")), json::parse(R"({"title":"Night"})"));
  // Sizes are bytes of the stored text: {"cues":[1,2]} is 14 and {"title":"Night"} is 17. The show
  // sent without a path is listed as show.json.
  EXPECT_EQ(parsed(send("LIST_FILES"))["files"], json::parse(R"([{"name":"cues.json","size":14,"type":"file"},
                                                                  {"name":"show.json","size":17,"type":"file"}])"));
}

TEST_F(LegacyControllerTest, JoinsTheNetworkItIsGiven) {
  LegacyControllerOptions options;
  // No join time, so the status asked for right after SET_WIFI already shows the connection.
  options.wifi = {.networks = {{"Home", -58, true, "right"}}, .join_time = std::chrono::milliseconds(0)};
  connect(options);
  // The scan result is compared whole, so the network's password may not appear in it.
  EXPECT_EQ(parsed(send("SCAN_WIFI")), json::parse(R"([{"ssid":"Home","rssi":-58,"secure":true}])"));
  EXPECT_EQ(send("SET_WIFI:not json").status, "ERROR");
  EXPECT_EQ(send(R"(SET_WIFI:{"type":"station","ssid":"Home","password":"right","enabled":true})").status, "OK");
  EXPECT_EQ(parsed(send("GET_WIFI"))["password"], "right");
  const json status = parsed(send("GET_WIFI_STATUS"));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["ip"], "192.168.4.23");
}

TEST_F(LegacyControllerTest, StagedUploadAcknowledgesEveryStage) {
  connect();
  const std::string show = R"({"title":"Stage","cues":[1,2,3]})";
  // BEGIN announces the total, here 32 bytes, and END checks what arrived against it.
  auto begin = send("SET_SHOW:BEGIN:/show.json:" + std::to_string(show.size()));
  EXPECT_EQ(begin.status, "OK");
  ASSERT_THAT(begin.data, SizeIs(1)) << "each stage answers with data and a status";
  EXPECT_EQ(send("SET_SHOW:CHUNK:0:" + show.substr(0, 10)).status, "OK");
  // Chunk 1 is due, so index 2 is refused and the reply names the index expected. The upload stays
  // open: the same bytes sent as chunk 1 are accepted, and the total of 32 at END shows the
  // refused ones were not counted.
  auto wrong = send("SET_SHOW:CHUNK:2:" + show.substr(10));
  EXPECT_EQ(wrong.status, "ERROR");
  EXPECT_EQ(parsed(wrong)["expected"], 1);
  EXPECT_EQ(send("SET_SHOW:CHUNK:1:" + show.substr(10)).status, "OK");
  auto end = send("SET_SHOW:END");
  EXPECT_EQ(end.status, "OK");
  EXPECT_EQ(parsed(end)["bytes"], show.size());
  EXPECT_EQ(controller->show(), show);

  // A short upload is refused at END; a cancelled one leaves nothing behind.
  EXPECT_EQ(send("SET_SHOW:BEGIN:/big.json:100").status, "OK");
  // Two bytes arrive where 100 were announced, so END must fail.
  EXPECT_EQ(send("SET_SHOW:CHUNK:0:{}").status, "OK");
  EXPECT_EQ(send("SET_SHOW:END").status, "ERROR");
  EXPECT_EQ(send("SET_SHOW:BEGIN:other.json:2").status, "OK");
  EXPECT_EQ(send("SET_SHOW:CANCEL").status, "OK");
  // After CANCEL no upload is open, so END has nothing to finish.
  EXPECT_EQ(send("SET_SHOW:END").status, "ERROR");
  // Neither the short upload nor the cancelled one may leave a file under its announced path, with
  // the slash added where it was missing.
  EXPECT_FALSE(controller->files().contains("/big.json"));
  EXPECT_FALSE(controller->files().contains("/other.json"));
}

TEST_F(LegacyControllerTest, FaultKnobs) {
  LegacyControllerOptions o;
  // Small pieces, so that the packed reply has to span several notifications.
  o.chunk_size = 8;
  connect(o);
  controller->set_faults(faults([](LegacyFaults& f) { f.msgpack_replies = true; }));
  auto packed = send("GET_SYSTEM");
  EXPECT_EQ(packed.status, "OK");
  ASSERT_GT(packed.data.size(), 1u);
  Bytes all;
  // A single piece is not a complete MessagePack value; only the joined bytes decode.
  for (const auto& d : packed.data) all.insert(all.end(), d.begin(), d.end());
  EXPECT_EQ(json::from_msgpack(all)["name"], "ZELVO-LEGACY");

  controller->set_faults(faults([](LegacyFaults& f) { f.end_marker = true; }));
  auto marked = send("GET_SYSTEM");
  ASSERT_FALSE(marked.data.empty());
  // The marker is a data notification of its own, after the reply and before the status.
  EXPECT_EQ(as_text(marked.data.back()), "END");

  controller->set_faults(faults([](LegacyFaults& f) { f.busy = true; }));
  EXPECT_EQ(send("GET_SYSTEM").status, "BUSY");

  // A silent controller sends nothing: the next notification is the answer to
  // the command after it.
  controller->set_faults(faults([](LegacyFaults& f) { f.silent = true; }));
  // Written directly because send() would wait for a status that never comes.
  ASSERT_TRUE(run(peripheral->write(chr(legacy_gatt::command), text_bytes("GET_SYSTEM"),
                                    ble::WriteType::without_response)));
  // Faults are cleared before the next command. Had the silent one been answered after all, that
  // answer would be first in the stream and send() would return its data below.
  controller->set_faults({});
  auto next = send("SET_NAME:after");
  EXPECT_EQ(next.status, "OK");
  EXPECT_TRUE(next.data.empty());
  // The unanswered command still reached the controller.
  EXPECT_THAT(controller->commands(), ElementsAre("GET_SYSTEM", "GET_SYSTEM", "GET_SYSTEM", "GET_SYSTEM", "SET_NAME:after"));
}

TEST_F(LegacyControllerTest, OtaBeginReportsProgressBeforeItsReply) {
  LegacyControllerOptions o;
  // Three steps give four data notifications: three progress reports and the closing "complete".
  o.progress_steps = 3;
  connect(o);
  auto a = send(R"(OTA_BEGIN:{"url":"https://fw.example/brava.bin"})");
  EXPECT_EQ(a.status, "OK");
  std::vector<std::string> statuses;
  for (const auto& d : a.data) {
    // Each notification is parsed by itself; joined together, the objects would not form one JSON
    // value.
    auto step = json::parse(as_text(d), nullptr, false);
    ASSERT_TRUE(step.is_object()) << "each progress reply is a whole JSON object";
    statuses.push_back(step["status"]);
  }
  EXPECT_THAT(statuses, ElementsAre("progress", "downloading", "downloading", "complete"));

  auto refused = send("OTA_BEGIN:not json");
  EXPECT_EQ(refused.status, "ERROR");
  EXPECT_TRUE(refused.data.empty());
}

TEST_F(LegacyControllerTest, AnUpdateFromAUrlRunsTheNewVersionAfterItsReboot) {
  const std::string image = sim_firmware_image("2.5.0", "zelvo-brava");
  zelvo::testing::MockAccountApi server{zelvo::testing::MockAccountApi::Options{.tls = false}};
  zelvo::testing::MockAnswer file;
  file.body = image;
  server.on("GET", "/fw.bin", file);
  LegacyControllerOptions o;
  // Download steps and reboot take no simulated time, so the wait below covers the real transfer
  // alone.
  o.ota = {.step_delay = std::chrono::milliseconds(0), .reboot_delay = std::chrono::milliseconds(0)};
  connect(o);
  const json body = {{"sha256", platform::encoding::hex_encode(platform::crypto::sha256(as_bytes(image)).value())},
                     {"size", image.size()},
                     {"url", server.origin() + "/fw.bin"},
                     {"variant", "zelvo-brava"}};
  // OK says the update was accepted, not that it is done. The digest, size and variant describe
  // the image being served, so the checks on it can pass.
  EXPECT_EQ(send("OTA_BEGIN_URL:" + body.dump()).status, "OK");
  // Waits up to about five seconds for the new version. If it never comes, the build information
  // checked next still shows the old one and the test fails there.
  for (int i = 0; i < 500 && controller->model()->firmware() != "2.5.0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(parsed(send("GET_BUILD_INFO"))["version"], "2.5.0");
  EXPECT_EQ(send("OTA_BEGIN_URL:not json").status, "ERROR");
}

TEST_F(LegacyControllerTest, StartsWithItsFilesAndTheShow) {
  LegacyControllerOptions o;
  o.files = {{"/show.json", R"({"title":"Night"})"}, {"/cues.json", "[1]"}};
  connect(o);
  // The file stored at /show.json is the current show, with no SET_SHOW needed.
  EXPECT_EQ(controller->show(), R"({"title":"Night"})");
  EXPECT_EQ(parsed(send("GET_SHOW")), json::parse(R"({"title":"Night"})"));
  EXPECT_EQ(parsed(send("LIST_FILES"))["files"], json::parse(R"([{"name":"cues.json","size":3,"type":"file"},
                                                                  {"name":"show.json","size":17,"type":"file"}])"));
}

TEST_F(LegacyControllerTest, StagedAcknowledgementOrderAndARefusedChunk) {
  connect();
  // With the status sent first, send() would stop before the data, so this test reads each stage's
  // two notifications itself. The chunk refused is the one with index 1.
  controller->set_faults(faults([](LegacyFaults& f) {
    f.status_before_data = true;
    f.refuse_chunk = 1;
  }));
  // Reads the two notifications of one stage, in arrival order.
  auto stage = [&](const std::string& text) {
    EXPECT_TRUE(run(peripheral->write(chr(legacy_gatt::command), text_bytes(text), ble::WriteType::with_response)));
    std::vector<ble::Notification> got;
    for (int i = 0; i < 2; ++i) {
      auto n = run(stream->next());
      if (!n) break;
      got.push_back(*n);
    }
    return got;
  };
  // A chunk command as long as the staged path makes them (512 bytes, written
  // with response) fits the simulated link.
  const std::string prefix = "SET_SHOW:CHUNK:0:";
  // The prefix is 17 bytes long, so the piece is 495 and the whole command 512. BEGIN announces
  // 497, leaving 2 for the "{}" of the second chunk.
  const std::string piece(512 - prefix.size(), 'x');
  auto begin = stage("SET_SHOW:BEGIN:/show.json:" + std::to_string(piece.size() + 2));
  ASSERT_EQ(begin.size(), 2u);
  EXPECT_EQ(begin[0].uuid, legacy_gatt::status);
  EXPECT_EQ(as_text(begin[0].value), "OK");
  EXPECT_EQ(begin[1].uuid, legacy_gatt::data);

  auto first = stage(prefix + piece);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(as_text(first[0].value), "OK");

  // Both index and size are right here, so the refusal can come only from the fault.
  auto refused = stage("SET_SHOW:CHUNK:1:{}");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(as_text(refused[0].value), "ERROR") << "the error comes first, its details after";
  EXPECT_EQ(json::parse(as_text(refused[1].value))["chunk"], 1);
  auto cancel = stage("SET_SHOW:CANCEL");
  ASSERT_EQ(cancel.size(), 2u);
  EXPECT_EQ(as_text(cancel[0].value), "OK");
  // No show was stored before, and the accepted first chunk must not become one once the upload is
  // cancelled.
  EXPECT_FALSE(controller->show());
}

// Faults meant for one command, an early OK for data and a paced chunked reply
// are seen in the order notifications arrive, so these read the stream raw.
class LegacyTimingTest : public LegacyControllerTest {
 protected:
  // Does not read the answer, so what the command causes stays in the stream for next(). The
  // assertion leaves only this helper: after a failed write the test itself carries on.
  void write(std::string_view text, ble::WriteType type = ble::WriteType::with_response) {
    auto written = run(peripheral->write(chr(legacy_gatt::command), text_bytes(text), type));
    ASSERT_TRUE(written) << written.error();
  }
  // The next `count` notifications as "S:<status>" or "D:<data>".
  std::vector<std::string> next(std::size_t count) {
    // Gives fewer entries than asked for if the stream ends, so callers check the size before
    // indexing.
    std::vector<std::string> got;
    while (got.size() < count) {
      auto n = run(stream->next());
      if (!n) break;
      got.push_back((n->uuid == legacy_gatt::status ? "S:" : "D:") + std::string(as_text(n->value)));
    }
    return got;
  }
};

TEST_F(LegacyTimingTest, AOneCommandFaultIsUsedUpByThatCommandAlone) {
  connect();
  controller->set_faults(faults([](LegacyFaults& f) {
    // Each fault is matched by command name and spent on the first such command; the commands
    // after it get the ordinary behaviour.
    f.once = {{.command = "SET_NAME", .silent = true}, {.command = "GET_TIME", .latency = std::chrono::milliseconds(200)}};
  }));
  // The silenced SET_NAME is not carried out; the next one is.
  write("SET_NAME:first");
  write("SET_NAME:second");
  // Two names were written and one OK comes. If the silenced command had been answered too, its
  // status would show up in the order checked below.
  EXPECT_THAT(next(1), ElementsAre("S:OK"));
  EXPECT_EQ(controller->name(), "second");
  // The late GET_TIME is overtaken by a command written after it.
  write("GET_TIME");
  // GET_TIME is held back for 200 ms, so this later write is answered first: its OK, then the
  // time's data, then the time's OK.
  write("SET_NAME:third");
  auto order = next(3);
  ASSERT_THAT(order, SizeIs(3));
  EXPECT_EQ(order[0], "S:OK");
  EXPECT_TRUE(order[1].starts_with("D:{")) << order[1];
  EXPECT_EQ(order[2], "S:OK");
  // Spent faults are removed from the list, so a test can see whether the one it planned was used.
  EXPECT_TRUE(controller->faults().once.empty());
  // Used up: the next GET_TIME answers at once.
  write("GET_TIME");
  EXPECT_THAT(next(2), SizeIs(2));
}

TEST_F(LegacyTimingTest, OkBeforeDataAndAQuickWriteAnsweredInsideAChunkedReply) {
  LegacyControllerOptions o;
  // Pieces of 16 bytes make the system reply long enough, at 40 ms a piece, to still be going out
  // when the quick write arrives.
  o.chunk_size = 16;
  connect(o);
  controller->set_faults(faults([](LegacyFaults& f) { f.ok_before_data = true; }));
  write("GET_TIME");
  auto early = next(2);
  ASSERT_THAT(early, SizeIs(2));
  EXPECT_EQ(early[0], "S:OK");
  EXPECT_TRUE(early[1].starts_with("D:{\"unix\""));

  controller->set_faults(faults([](LegacyFaults& f) { f.chunk_interval = std::chrono::milliseconds(40); }));
  // In text and in MessagePack pieces alike.
  for (const std::string read : {"GET_SYSTEM", "GET_SYSTEM:msgpack"}) {
    SCOPED_TRACE(read);
    write(read);
    // Waiting 60 ms against an interval of 40 ms puts the quick write after the reply has begun
    // and well before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    write("SET_NAME:quick", ble::WriteType::without_response);
    // Up to the second status: the quick write's and the reply's own.
    std::vector<std::string> got;
    // Counts statuses, not notifications, because the number of pieces differs between text and
    // MessagePack.
    for (int statuses = 0; statuses < 2;) {
      auto one = next(1);
      ASSERT_THAT(one, SizeIs(1));
      statuses += one[0].starts_with("S:") ? 1 : 0;
      got.push_back(one[0]);
    }
    ASSERT_GE(got.size(), 4u);
    // The quick write's OK lands between two pieces of the reply; the reply's own OK ends it.
    const auto quick_ok = std::ranges::find(got, "S:OK") - got.begin();
    // At least one piece must come before the quick OK and one between it and the final OK. With
    // four entries the OK may stand at index 1, a piece at 2 and the closing OK at 3; at index 2
    // it would follow the whole reply.
    EXPECT_GT(quick_ok, 0);
    EXPECT_LT(quick_ok, static_cast<std::ptrdiff_t>(got.size()) - 2);
    EXPECT_EQ(got.back(), "S:OK");
  }
}

// The firmware takes one command at a time: a write that comes while it is
// still sending another command's answer is answered after that answer, so
// a stage's details and its ERROR are never split by another command's OK.
TEST(LegacyControllerOrder, ACommandWrittenWhileAnotherIsAnsweredIsAnsweredAfterIt) {
  // Driven directly, without the simulated link, so that the test decides what happens while a
  // notification is being delivered.
  auto controller = std::make_shared<LegacyController>();
  controller->set_faults(faults([](LegacyFaults& f) { f.refuse_chunk = 0; }));
  const ble::Uuid command(legacy_gatt::command);
  std::mutex mutex;
  std::vector<std::string> got;
  // Kept outside the callback because a future from std::async waits in its destructor. As a local
  // it would hold the callback until the quick write ended, and that write may itself be waiting
  // for the callback to return.
  std::future<void> meanwhile;
  controller->on_connect([&](const ble::Uuid& uuid, Bytes value) {
    bool first = false;
    {
      // Released before the wait below: the quick write's own notification takes the same lock
      // from another thread.
      std::lock_guard lock(mutex);
      got.push_back((uuid == legacy_gatt::status ? "S:" : "D:") + std::string(as_text(value)));
      first = got.size() == 3;  // the chunk's first notification, after BEGIN's two
    }
    // Only the third notification starts the quick write. The wait for it is limited to 300 ms,
    // since a controller that answers in turn cannot finish it until this callback returns.
    if (!first) return;
    // A quick write from another task of the application, given time to be answered.
    meanwhile = std::async(std::launch::async, [&] {
      (void)controller->on_write(command, text_bytes("OUTPUT_OFF:1"), ble::WriteType::without_response);
    });
    (void)meanwhile.wait_for(std::chrono::milliseconds(300));
  });
  ASSERT_TRUE(controller->on_write(command, text_bytes("SET_SHOW:BEGIN:/show.json:2"), ble::WriteType::with_response));
  ASSERT_TRUE(controller->on_write(command, text_bytes("SET_SHOW:CHUNK:0:{}"), ble::WriteType::with_response));
  ASSERT_TRUE(meanwhile.valid());
  // Joins the quick write before the results are read, so its status is already in the list.
  meanwhile.get();
  std::lock_guard lock(mutex);
  // Two from BEGIN, two from the refused chunk and one from the quick write.
  ASSERT_THAT(got, SizeIs(5));
  EXPECT_TRUE(got[2].starts_with("D:{\"error\"")) << got[2];
  EXPECT_EQ(got[3], "S:ERROR") << "the refused chunk's status follows its details";
  EXPECT_EQ(got[4], "S:OK") << "the quick write's status comes after";
}

TEST_F(LegacyTimingTest, ARebootOrARestartDropsTheLinkAndComesBackWithANewBoot) {
  connect();
  // The controller drops the link of the peripheral that carries it.
  auto carried = std::make_shared<std::atomic<int>>(0);
  // The counter is shared by value because the controller keeps this callback and outlives the
  // test body's locals.
  controller->set_link_dropper([this, carried] {
    ++*carried;
    control->drop_link();
  });
  // Reads the boot value out of the data notification, with the two characters of "D:" cut off. A
  // missing value gives an empty string.
  const auto boot_of = [&] {
    write("GET_OUTPUT_AMPERAGE");
    auto got = next(2);
    return got.empty() ? std::string() : json::parse(got[0].substr(2)).value("boot", std::string());
  };
  const auto first = boot_of();
  // Switched on so that the reboot has something to stop.
  write("OUTPUT_ON:1");
  EXPECT_THAT(next(1), ElementsAre("S:OK"));
  write("REBOOT");
  EXPECT_THAT(next(1), ElementsAre("S:OK")) << "it answers before it goes";
  // The OK comes before the link goes, so the drop is waited for, up to about a second.
  for (int i = 0; i < 100 && carried->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(carried->load(), 1);
  EXPECT_TRUE(controller->model()->outputs().outputs.empty()) << "what ran stops";
  EXPECT_FALSE(run(stream->next())) << "the link dropped";
  const auto second = controller->model()->boot();
  EXPECT_NE(second, first);
  // Unlike the REBOOT command, this has dropped the link by the time it returns, so the count is
  // read without waiting. The dropper is called even though the link is already down.
  controller->restart();
  EXPECT_EQ(carried->load(), 2);
  EXPECT_NE(controller->model()->boot(), second);
}

}  // namespace
}  // namespace zelvo::devsim
