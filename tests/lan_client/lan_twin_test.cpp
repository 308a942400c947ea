// The network side of a simulated secure controller, reached as the
// application reaches it: nothing opens before the controller has joined WiFi
// and been given a LAN key over Bluetooth; then its sealed lane answers from
// the same files as its Bluetooth side, its WiFi status names the loopback
// address it listens on, and a media download leaves from that address.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <csignal>
#include <fstream>

#include "devsim/lan_twins.hpp"
#include "devsim/legacy_controller.hpp"
#include "devsim/secure_controller.hpp"
#include "lan_client/command.hpp"
#include "lan_client/live_output.hpp"
#include "lan_test_support.hpp"
#include "media_upload/media_server.hpp"
#include "support/temp_dir.hpp"
#include "v1_transport/requests.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;
namespace ble = platform::ble;

class LanTwinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    devsim::SecureControllerOptions o;
    o.serial = "ZV-000900";
    o.open_data_plane = true;  // requests in the clear, as a link without a channel
    o.files = {{"/system.json", R"({"serial":"ZV-000900"})"},
               {"/controller.json", R"({"peripherals":{"outputs":[{"id":"1"},{"id":"2"},{"id":"3"}]}})"}};
    o.wifi.join_time = std::chrono::milliseconds(0);
    o.wifi.networks = {{"Crypt", -50, true, "pw"}};
    secure = std::make_shared<devsim::SecureController>(o);
    secure->on_connect([this](const ble::Uuid&, Bytes value) {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(value));
    });
    // Session::Start (op 0x01), as the application sends it before its requests.
    EXPECT_TRUE(secure->on_write(ble::Uuid(devsim::secure_gatt::session), adoption::framing::encode_frame(0x01, {}),
                                 ble::WriteType::with_response));
    std::vector<devsim::SimDevice> devices = {
        {"legacy", "sim-legacy", nullptr, std::make_shared<devsim::LegacyController>(), {}},
        {"secure", "sim-secure", nullptr, secure, [this] { ++saves; }},
    };
    // Any free ports, so suites run side by side.
    twins.emplace(devices, devsim::LanTwinOptions{.tcp_port = 0, .udp_port = 0, .provision_port = 0});
  }
  void TearDown() override { twins.reset(); }

  // One request on the Bluetooth side; its reply's JSON.
  Json over_ble(std::uint8_t opcode, const Json& body) {
    {
      std::lock_guard lock(mutex);
      replies.clear();
    }
    const std::string text = body.dump();
    auto frame = v1_transport::encode_request(opcode, as_bytes(text));
    EXPECT_TRUE(secure->on_write(ble::Uuid(devsim::secure_gatt::command), frame, ble::WriteType::with_response));
    std::lock_guard lock(mutex);
    if (replies.empty()) return Json();
    auto decoded = adoption::framing::decode_frame(replies.front());
    if (!decoded) return Json();
    const auto* payload = decoded->find(0x80);
    return payload ? Json::parse(payload->value.begin(), payload->value.end(), nullptr, false) : Json::object();
  }
  Result<Json> over_lan(const std::string& command, Json args = Json::object()) {
    const auto& twin = twins->twins().front();
    return run(rt, lan_send_command(twin.address, twin.controller->tcp_port(), key_b64, {}, command, std::move(args), {}));
  }
  void join_wifi_and_set_key() {
    EXPECT_EQ(over_ble(0x2C, {{"type", "station"}, {"ssid", "Crypt"}, {"password", "pw"}}).value("status", ""), "ok");
    EXPECT_EQ(over_ble(0x73, {{"key", key_b64}}).value("status", ""), "ok");
  }

  platform::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  const std::string key_b64 = key_text(make_key(7));
  std::shared_ptr<devsim::SecureController> secure;
  std::optional<devsim::LanTwins> twins;
  std::mutex mutex;
  std::vector<Bytes> replies;
  std::atomic<int> saves{0};
  zelvo::testing::TempDir dir;
};

TEST_F(LanTwinTest, OnlyTheSecureControllerHasOneOnAnAddressOfItsOwn) {
  ASSERT_EQ(twins->twins().size(), 1u) << "a legacy controller is never given a LAN key over Bluetooth";
  const auto& twin = twins->twins().front();
  EXPECT_EQ(twin.id, "sim-secure");
  EXPECT_TRUE(twin.address.starts_with("127.")) << twin.address;
  EXPECT_NE(twin.address, "127.0.0.1");
  EXPECT_EQ(twin.controller->model(), secure->model()) << "one firmware for both roads";
}

TEST_F(LanTwinTest, MovedItAnswersAtItsNewAddressOnlyAndIsFoundOnTheNetworkThere) {
  EXPECT_TRUE(twins->on_network().empty()) << "not on a network yet";
  join_wifi_and_set_key();
  ASSERT_EQ(twins->on_network().size(), 1u);
  EXPECT_EQ(twins->on_network().front().serial, "ZV-000900");
  const std::string old_address = twins->twins().front().address;
  const std::uint16_t old_port = twins->twins().front().controller->tcp_port();

  const auto moved = twins->move("sim-secure");
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(*moved, old_address);
  EXPECT_EQ(twins->on_network().front().address, *moved);
  EXPECT_EQ(over_ble(0x2B, Json::object()).value("ip", ""), *moved) << "it reports its new address";
  auto answered = over_lan("request_telemetry");
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_FALSE(run(rt, lan_send_command(old_address, old_port, key_b64, {}, "request_telemetry", Json::object(), {})).has_value())
      << "nothing answers at the old address";
  EXPECT_FALSE(twins->move("sim-legacy").has_value()) << "a controller without a network side does not move";
}

// Two secure controllers whose router hands each the other's lease, and one
// moved to an address a test names: through the moves file, as the end-to-end
// tests ask for them.
TEST(LanMoveFileTest, ALineSwapsTwoControllersOrMovesOneToTheAddressItNames) {
  std::vector<devsim::SimDevice> devices;
  for (const char* id : {"sim-a", "sim-b"}) {
    devices.push_back({"secure", id, nullptr, std::make_shared<devsim::SecureController>(devsim::SecureControllerOptions{}), {}});
  }
  devsim::LanTwins twins(devices, devsim::LanTwinOptions{.tcp_port = 0, .udp_port = 0, .provision_port = 0});
  ASSERT_EQ(twins.twins().size(), 2u);
  auto address_of = [&](const std::string& id) {
    for (const auto& twin : twins.twins()) {
      if (twin.id == id) return twin.address;
    }
    return std::string();
  };
  const auto a = address_of("sim-a");
  const auto b = address_of("sim-b");
  zelvo::testing::TempDir dir;
  const auto file = dir.path() / "moves.txt";
  std::ofstream(file) << "";
  // Read here, by hand: the file's own reading waits far longer than this test runs.
  devsim::LanMoveFile moves(file, twins, std::chrono::hours(1));

  std::ofstream(file, std::ios::app) << "swap sim-a sim-b\n";
  moves.read_now();
  EXPECT_EQ(address_of("sim-a"), b);
  EXPECT_EQ(address_of("sim-b"), a);
  // Read again, a line already carried out is not carried out twice.
  moves.read_now();
  EXPECT_EQ(address_of("sim-a"), b);

  std::ofstream(file, std::ios::app) << "sim-a 127.77.0.9\n";
  moves.read_now();
  EXPECT_EQ(address_of("sim-a"), "127.77.0.9");
  EXPECT_EQ(address_of("sim-b"), a);
}

// In the application the controllers listen on fixed ports and the web view
// starts processes of its own after they opened them; a child that inherited
// their listeners kept each address taken after its controller let it go, and
// the swap found both taken.
TEST(LanMoveFileTest, OnFixedPortsTheSwapTakesAddressesAChildProcessStartedMeanwhileCannotHold) {
  auto free_port = [](bool udp) -> std::uint16_t {
    asio::io_context context;
    const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
    if (udp) return asio::ip::udp::socket(context, {loopback, 0}).local_endpoint().port();
    return asio::ip::tcp::acceptor(context, {loopback, 0}).local_endpoint().port();
  };
  std::vector<devsim::SimDevice> devices;
  for (const char* id : {"sim-a", "sim-b"}) {
    devices.push_back({"secure", id, nullptr, std::make_shared<devsim::SecureController>(devsim::SecureControllerOptions{}), {}});
  }
  devsim::LanTwins twins(devices,
                         devsim::LanTwinOptions{.tcp_port = free_port(false), .udp_port = free_port(true), .provision_port = free_port(false)});
  ASSERT_EQ(twins.twins().size(), 2u);
  const auto a = twins.twins()[0].address;
  const auto b = twins.twins()[1].address;

  pid_t child = 0;
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_program, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleep_program, nullptr, nullptr, argv, environ), 0);
  const bool swapped = twins.swap("sim-a", "sim-b");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_TRUE(swapped);
  EXPECT_EQ(twins.twins()[0].address, b);
  EXPECT_EQ(twins.twins()[1].address, a);
}

TEST_F(LanTwinTest, NothingOpensBeforeTheControllerJoinedWifiAndHoldsTheKey) {
  EXPECT_FALSE(over_lan("request_telemetry").has_value()) << "not on a network yet";
  EXPECT_EQ(over_ble(0x2C, {{"type", "station"}, {"ssid", "Crypt"}, {"password", "pw"}}).value("status", ""), "ok");
  EXPECT_FALSE(over_lan("request_telemetry").has_value()) << "on the network, but without the key";
  EXPECT_EQ(over_ble(0x73, {{"key", key_b64}}).value("status", ""), "ok");
  auto answered = over_lan("request_telemetry");
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->value("status", ""), "ok");
}

TEST_F(LanTwinTest, BothRoadsKeepTheSameFilesAndTheStatusNamesTheAddress) {
  join_wifi_and_set_key();
  const Json status = over_ble(0x2B, Json::object());
  EXPECT_EQ(status.value("connected", false), true);
  EXPECT_EQ(status.value("ip", ""), twins->twins().front().address);

  const int before = saves;
  ASSERT_TRUE(over_lan("write_file", {{"file", "/notes.json"}, {"content", R"({"a":1})"}}).has_value());
  EXPECT_GT(saves.load(), before) << "what arrives over WiFi is kept like what arrives over Bluetooth";
  EXPECT_EQ(secure->model()->file("/notes.json"), R"({"a":1})");
  auto read = over_lan("read_file", {{"file", "/system.json"}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->value("data", ""), R"({"serial":"ZV-000900"})");
  // The player is the firmware's own: the file must be on the storage named.
  EXPECT_EQ(over_lan("play_audio", {{"file", "/none.mp3"}, {"storage", "external"}})->value("status", ""), "error");
}

TEST_F(LanTwinTest, AMediaDownloadLeavesFromTheControllersOwnAddress) {
  join_wifi_and_set_key();
  const std::string content(5000, 'm');
  // The server answers the device it was started for and nobody else.
  auto served = media_upload::start(rt.executor(), dir.write("howl.mp3", content), twins->twins().front().address);
  ASSERT_TRUE(served.has_value()) << served.error();
  auto started = over_lan("download_file", {{"url", served->url}, {"path", "/media/howl.mp3"}, {"sha256", served->sha256}});
  ASSERT_TRUE(started.has_value()) << started.error();
  Json state;
  eventually([&] {
    state = over_lan("download_status").value_or(Json()).value("data", Json());
    return state.value("state", "") == "complete" || state.value("state", "") == "error";
  });
  media_upload::stop();
  EXPECT_EQ(state.value("state", ""), "complete") << state.dump();
  EXPECT_EQ(secure->model()->file("/media/howl.mp3"), content);
  const Json listed = over_ble(0x1D, {{"storage", "internal"}, {"path", "/media"}});
  ASSERT_EQ(listed["files"].size(), 1u) << "the same storage over Bluetooth: " << listed.dump();
  EXPECT_EQ(listed["files"][0]["name"], "howl.mp3");
}


// A live-output datagram switches the firmware's output as set_output does,
// and the firmware's record lists it, so a test of the whole application sees
// the output as it is, whichever road switched it.
TEST_F(LanTwinTest, LiveDatagramsSwitchTheFirmwaresOutputs) {
  join_wifi_and_set_key();
  const auto& twin = twins->twins().front();
  Heartbeats beats{Heartbeats::Options{.bind_address = "127.0.0.1"}};
  Limits limits;
  limits.heartbeat_period = std::chrono::milliseconds(100);
  ASSERT_TRUE(run(rt, beats.switch_output(twin.address, twin.controller->udp_port(), key_b64, "output2", true, limits)));
  EXPECT_TRUE(eventually([&] { return secure->model()->outputs().outputs[2]; }));
  ASSERT_TRUE(run(rt, beats.switch_output(twin.address, twin.controller->udp_port(), key_b64, "output2", false, limits)));
  EXPECT_TRUE(eventually([&] { return !secure->model()->outputs().outputs[2]; }));
  beats.stop_all();
  std::vector<std::string> live;
  for (const auto& entry : secure->model()->record()) {
    if (entry.name == "LIVE_OUTPUT") live.push_back(entry.argument);
  }
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.front(), "output2 on");
  EXPECT_EQ(live.back(), "output2 off");
}

// The fault file turns a twin's lane silent (it takes requests and answers
// none) while its datagrams still arrive; the knob stays through a move and
// goes when the file no longer names the controller.
TEST_F(LanTwinTest, TheFaultFileSilencesTheLaneButNotTheDatagrams) {
  join_wifi_and_set_key();
  const auto file = dir.path() / "controllers.json.lan-faults";
  std::ofstream(file) << "sim-secure silent\n";
  devsim::LanFaultsFile faults(file, *twins, std::chrono::milliseconds(20));
  Limits quick;
  quick.lane_exchange = std::chrono::milliseconds(300);
  quick.heartbeat_period = std::chrono::milliseconds(100);
  const auto ask = [&] {
    const auto twin = twins->on_network().front();
    return run(rt, lan_send_command(twin.address, twin.controller->tcp_port(), key_b64, {}, "request_telemetry",
                                    Json::object(), quick));
  };
  EXPECT_FALSE(ask().has_value()) << "a silent lane answers nothing";
  const auto twin = twins->on_network().front();
  Heartbeats beats{Heartbeats::Options{.bind_address = "127.0.0.1"}};
  ASSERT_TRUE(run(rt, beats.switch_output(twin.address, twin.controller->udp_port(), key_b64, "output1", true, quick)));
  EXPECT_TRUE(eventually([&] { return secure->model()->outputs().outputs[1]; })) << "the datagrams still arrive";
  beats.stop_all();

  ASSERT_TRUE(twins->move("sim-secure").has_value());
  EXPECT_FALSE(ask().has_value()) << "the knob moves with the controller";

  std::ofstream(file, std::ios::trunc) << "\n";
  EXPECT_TRUE(eventually([&] { return ask().has_value(); })) << "a controller the file no longer names answers again";
}

// "ota-stays-active": the update status says an update runs although none
// was started, as a controller stuck in one does; off again, the status is the
// update's own.
TEST_F(LanTwinTest, TheFaultFileKeepsTheUpdateStatusActive) {
  join_wifi_and_set_key();
  const auto file = dir.path() / "controllers.json.lan-faults";
  std::ofstream(file) << "sim-secure ota-stays-active\n";
  devsim::LanFaultsFile faults(file, *twins, std::chrono::milliseconds(20));
  const auto status = [&] { return over_lan("ota_status").value_or(Json()).value("data", Json()); };
  EXPECT_EQ(status().value("active", false), true) << status().dump();
  std::ofstream(file, std::ios::trunc) << "\n";
  EXPECT_TRUE(eventually([&] { return status().value("active", true) == false; })) << status().dump();
}

}  // namespace
}  // namespace zelvo::lan_client
