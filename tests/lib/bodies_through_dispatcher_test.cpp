// The built command bodies through the dispatcher: the page's arguments reach
// the transports and the cloud client, and their answers come back unchanged.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim/lan_controller.hpp"
#include "dispatch_test_support.hpp"
#include "platform/crypto/random.hpp"
#include "platform/encoding/base64.hpp"

namespace zelvo::lib::test {
namespace {

// Runs the LAN commands against a simulated controller on the loopback. Each test draws a new key,
// which the controller gets as raw bytes and the commands pass as base64 in keyB64. The ports are
// asked of the running device, not fixed here.
class LanThroughDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto drawn = platform::crypto::random_array<32>();
    ASSERT_TRUE(drawn);
    key = *drawn;
    key_b64 = platform::encoding::base64_encode(key);
    device.emplace(shell.runtime().executor(), devsim::LanControllerOptions{.key = key});
    ASSERT_TRUE(device->start());
  }
  void TearDown() override { device->stop(); }

  // Declared before device, so it outlives it: the controller runs on this shell's executor.
  zelvo::testing::HeadlessShell shell;
  lan_client::Key key{};
  std::string key_b64;
  std::optional<devsim::LanController> device;
};

TEST_F(LanThroughDispatcher, SendCommandWriteFileAndProvision) {
  auto ack = answer_of(shell, "lan_send_command",
                       Json{{"ip", "127.0.0.1"}, {"tcpPort", device->tcp_port()}, {"keyB64", key_b64},
                            {"id", "req-1"}, {"command", "set_output"},
                            {"args", Json{{"state", "on"}, {"output", "output2"}}}});
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ((*ack)["status"], "ok");
  EXPECT_EQ((*ack)["id"], "req-1");
  // output2 in the arguments is number 2 in the controller's set.
  EXPECT_EQ(device->outputs_on(), std::set<std::size_t>{2});
  // This call leaves out the id and sets urgent; the output switched on above must be off again
  // afterwards.
  auto urgent = answer_of(shell, "lan_send_command",
                          Json{{"ip", "127.0.0.1"}, {"tcpPort", device->tcp_port()}, {"keyB64", key_b64},
                               {"command", "set_output"}, {"args", Json{{"state", "off"}, {"output", "output2"}}},
                               {"urgent", true}});
  ASSERT_TRUE(urgent) << urgent.error();
  EXPECT_TRUE(device->outputs_on().empty());

  const std::string content(10 * 1024, 'z');
  auto written = answer_of(shell, "lan_write_file_staged",
                           Json{{"ip", "127.0.0.1"}, {"tcpPort", device->tcp_port()}, {"keyB64", key_b64},
                                {"file", "show.json"}, {"content", content}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(device->files().at("show.json"), content);

  // Provisioning takes no key and has a port of its own; the controller receives the fields as one
  // line of JSON.
  auto provisioned = answer_of(shell, "lan_provision",
                               Json{{"ip", "127.0.0.1"}, {"port", device->provision_port()},
                                    {"fields", Json{{"ssid", "net"}}}});
  ASSERT_TRUE(provisioned) << provisioned.error();
  ASSERT_EQ(device->provision_lines().size(), 1u);
  EXPECT_EQ(device->provision_lines()[0], R"({"ssid":"net"})");

  // A key that is not a LAN key fails before anything is sent.
  const auto sent_before = device->requests().size();
  auto bad = answer_of(shell, "lan_send_command",
                       Json{{"ip", "127.0.0.1"}, {"tcpPort", device->tcp_port()}, {"keyB64", "short"},
                            {"command", "identify"}});
  EXPECT_FALSE(bad);
  EXPECT_EQ(device->requests().size(), sent_before);
}

// Overlapping switches of one output: the page hears them in the order the
// controller got them, so the answer it gets last is the output's state.
TEST_F(LanThroughDispatcher, LiveOutputAnswersComeInTheOrderTheSwitchesWereSent) {
  // Guards heard and answers, which a responder may write from another thread while the test reads
  // them.
  std::mutex mutex;
  std::vector<bool> heard;
  std::size_t answers = 0;
  // The responder copies on, since it may run after this call has returned. heard lists the
  // switches in the order of their answers, not of the calls.
  auto switch_output = [&](bool on) {
    platform::shell::Responder responder([&, on](Result<Json> answer) {
      EXPECT_TRUE(answer) << answer.error();
      std::lock_guard lock(mutex);
      heard.push_back(on);
      ++answers;
    });
    EXPECT_TRUE(dispatch(shell,
                         {"lan_live_output", Json{{"ip", "127.0.0.1"}, {"udpPort", device->udp_port()},
                                                  {"keyB64", key_b64}, {"output", "output1"}, {"state", on}}},
                         std::move(responder)));
  };
  constexpr std::size_t kPairs = 100;
  for (std::size_t pair = 0; pair < kPairs; ++pair) {
    // No wait between the two, so they can overlap; the loop below then waits for both, so at most
    // one pair is under way. Pair 0 needs 2 answers in all, pair 99 needs 200.
    switch_output(true);
    switch_output(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The lock ends with this block; held through the sleep, it would keep the responders out.
        std::lock_guard lock(mutex);
        if (answers == 2 * (pair + 1)) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // A held output is sent again every 500 ms: only the switches count.
  std::vector<bool> switched;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    switched.clear();
    for (const auto& datagram : device->datagrams()) {
      if (datagram.output == "output1") switched.push_back(datagram.on);
    }
    // 200 datagrams are expected, two for each pair. Past the deadline the loop ends with what
    // there is, and a shorter list fails the comparison instead of hanging the test.
    if (switched.size() >= 2 * kPairs || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lock(mutex);
  if (switched.size() > heard.size()) switched.resize(heard.size());  // resends after the last switch
  // Neither list has to start with on: if the controller got off first, heard must show off first
  // as well. What counts is that both agree.
  EXPECT_EQ(switched, heard);
}

TEST(UsbThroughDispatcher, SynchronousCommandsAnswerAtOnce) {
  zelvo::testing::HeadlessShell shell;
  shell.set_resource_dir(std::filesystem::path("/nonexistent-resources"));
  auto ports = dispatch_call(shell, "usb_list_ports", Json::object());
  // An answer given before dispatch returned is already in the future, so get() does not block.
  ASSERT_TRUE(ports.answered_before_return);
  auto listed = ports.outcome.get().answer;
  ASSERT_TRUE(listed) << listed.error();
  // The ports depend on the machine, so the type alone is checked and an empty list passes.
  EXPECT_TRUE(listed->is_array());

  auto bundled = dispatch_call(shell, "usb_bundled_firmware", Json::object());
  ASSERT_TRUE(bundled.answered_before_return);
  auto images = bundled.outcome.get().answer;
  ASSERT_TRUE(images) << images.error();
  // A resource directory that does not exist gives an empty list, not an error.
  EXPECT_EQ(*images, Json::array());
}

}  // namespace
}  // namespace zelvo::lib::test

namespace zelvo::lib::test {
namespace {

// The account API commands reach the cloud client with their arguments in table
// order: a closed port on the loopback shows which URL each one asked for.
TEST(CloudThroughDispatcher, ArgumentsReachTheRequestInOrder) {
  ::setenv("ZELVO_API_ORIGIN", "https://127.0.0.1:9", 1);
  zelvo::testing::HeadlessShell shell;
  struct Case {
    const char* command;
    Json args;
    const char* url;
  };
  // The second case has two different ids, so swapped arguments would show in the URL. dev 1
  // becomes dev%201 and a/2 becomes a%2F2; an unescaped slash would add a path segment.
  const Case cases[] = {
      {"cloud_list_devices", Json{{"accessToken", "t"}}, "https://127.0.0.1:9/api/devices"},
      {"cloud_get_alert", Json{{"deviceId", "dev 1"}, {"alertId", "a/2"}, {"accessToken", "t"}},
       "https://127.0.0.1:9/api/devices/dev%201/alerts/a%2F2"},
  };
  for (const auto& c : cases) {
    auto answer = answer_of(shell, c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    // The text is compared whole, so it also shows that the access token stays out of the message.
    EXPECT_EQ(answer.error(), std::string("error sending request for url (") + c.url + ")") << c.command;
  }
  ::unsetenv("ZELVO_API_ORIGIN");
}

}  // namespace
}  // namespace zelvo::lib::test
