/*
 * Tests the bridge's line parser, line writers and limit setter directly, then the whole program
 * as a spawned child process. HarnessProgram starts that child on one simulated controller and
 * talks to it over a socket: send() writes a line, and answer() takes the next reply from
 * next_line() while setting events aside. The program tests wait for an answer before they send
 * the next line, so replies are matched by order. Both end by shutting down the writing side,
 * which the program takes as its end of input, and then check its exit status.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim/lan_controller.hpp"
#include "harness/envelope.hpp"
#include "harness/limits_args.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this for the program to declare. SetUp passes it on so that the child runs with
// this process's environment.
extern char** environ;

namespace zelvo::harness {
namespace {

using ::testing::HasSubstr;

// A "sim" member decides the kind with or without an id, while a call needs an id that is a JSON
// whole number: the text "5" is refused. With an id but neither a "name" nor the shell's members,
// as in id 7, the line is judged as a call that lacks its name.
TEST(HarnessEnvelope, ReadsEachKindOfLine) {
  struct Case {
    const char* line;
    const char* kind;
    // Rows for well-formed lines leave this out, as it is compared just for lines that come back
    // as BadLine.
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"id":1,"name":"get_ble_scan_snapshot","args":{"sinceRevision":3}})", "call"},
      {R"({"id":2,"name":"upload","bytes":true})", "call"},
      {R"({"id":3,"module":"app","command":"version"})", "shell"},
      {R"({"sim":{"device":"a","dropLink":true}})", "sim"},
      {R"({"id":4,"sim":{"device":"a"}})", "sim"},
      {R"({"name":"x"})", "bad", "a call needs a whole-number \"id\""},
      {R"({"id":"5","name":"x"})", "bad", "a call needs a whole-number \"id\""},
      {R"({"id":6,"name":"x","args":[1]})", "bad", "\"args\" must be an object"},
      {R"({"id":7})", "bad", "a call needs a \"name\""},
      {"not json", "bad", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto line = read_line(c.line);
    const char* kind = std::holds_alternative<CallLine>(line)    ? "call"
                       : std::holds_alternative<ShellLine>(line) ? "shell"
                       : std::holds_alternative<SimLine>(line)   ? "sim"
                                                                 : "bad";
    EXPECT_STREQ(kind, c.kind) << c.line;
    if (auto* bad = std::get_if<BadLine>(&line)) {
      EXPECT_EQ(bad->error, c.error) << c.line;
    }
  }
  auto call = std::get<CallLine>(read_line(R"({"id":9,"name":"n","args":{"a":1}})"));
  EXPECT_EQ(call.id, 9);
  EXPECT_EQ(call.call.args, (Json{{"a", 1}}));
  EXPECT_EQ(call.call.page, kDefaultPage) << "a call stands for a page unless it says otherwise";
  // Without an "args" member the call's args stay unset, which is not the same as an empty object.
  EXPECT_FALSE(std::get<CallLine>(read_line(R"({"id":2,"name":"upload","bytes":true})")).call.args);
  auto paged = std::get<CallLine>(read_line(R"({"id":2,"name":"n","page":{"view":4,"generation":2}})"));
  EXPECT_EQ(paged.call.page, (platform::shell::PageId{4, 2}));
}

// Object members keep the order they were put in, so b comes before a. The expected text is a raw
// string: the accented letter and the line break must come out as escapes, which keeps the message
// on one line.
TEST(HarnessEnvelope, WritesOneLineOfJsonPerMessage) {
  EXPECT_EQ(value_line(1, Json{{"b", 1}, {"a", "\u00e9\n"}}), R"({"id":1,"value":{"b":1,"a":"\u00e9\n"}})");
  // A value that is already JSON text goes in as it stands, save that its line break becomes a
  // space. Left in, the break would split the message in two for a line reader.
  EXPECT_EQ(value_text_line(2, "{\"revision\":3,\n\"unchanged\":true}"),
            R"({"id":2,"value":{"revision":3, "unchanged":true}})");
  EXPECT_EQ(error_line(3, "Device is not connected"), R"({"id":3,"error":"Device is not connected"})");
  EXPECT_EQ(event_line("ble://snapshot", Json{{"x", 1}}), R"({"event":"ble://snapshot","payload":{"x":1}})");
}

TEST(HarnessLimits, SetsNamedFieldsAndRefusesTheRest) {
  device_service::Limits limits;
  ASSERT_TRUE(set_limit(limits, "secure_reply=800"));
  ASSERT_TRUE(set_limit(limits, "legacy_reply_bytes=4096"));
  EXPECT_EQ(limits.secure_reply, std::chrono::milliseconds(800));
  EXPECT_EQ(limits.legacy_reply_bytes, 4096u);
  // One case for each refusal of set_limit(): no equals sign, something after the digits, an
  // unknown name.
  EXPECT_EQ(set_limit(limits, "secure_reply").error(), "a limit is <name>=<number>: secure_reply");
  EXPECT_EQ(set_limit(limits, "secure_reply=8s").error(), "the limit secure_reply needs a whole number, not 8s");
  EXPECT_EQ(set_limit(limits, "patience=1").error(), "no limit is named patience");
}

// The program on one simulated legacy controller, its protocol on a socket at
// fd 3, its standard output apart.
class HarnessProgram : public ::testing::Test {
 protected:
  // The controller list must be complete on disk before the program starts; the unnamed stream
  // closes it at the end of its statement.
  void SetUp() override {
    std::ofstream(dir.path() / "controllers.json")
        << R"([{"kind":"legacy","id":"sim-legacy-1","name":"Porch","replyLatencyMs":5}])";
    int pair[2];
    // Both ends close on exec, so the child gets just the copies made by the file actions. A child
    // with a copy of our end would keep the socket open, and closing it here would not end the
    // program's input.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours = pair[0];
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    stdout_read = out[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the close-on-exec flag off the copies, so descriptors 3 and 1 survive into the
    // program.
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string devices = (dir.path() / "controllers.json").string();
    const std::string data = (dir.path() / "data").string();
    std::vector<std::string> args = {ZELVO_HARNESS_PROGRAM, "--sim-devices", devices, "--data-dir", data,
                                     "--limit",             "connect=2000", "--link-timing", "instant"};
    // The pointers lead into the strings of args, so args must not grow or go away before the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself and searches no PATH, so the first argument has
    // to be a path to the program.
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
    // After this the process gives up its copies of the child's ends. With the pipe's writing end
    // still open here, reading the log to its end would not finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    ::close(out[1]);
  }
  // Runs after a failed SetUp too, hence the checks against -1. Closing our end comes before the
  // wait, since the program ends when its input does. A test that has already waited sets child to
  // -1, so that it is not waited for twice.
  void TearDown() override {
    if (ours >= 0) ::close(ours);
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
    }
    ::close(stdout_read);
  }

  // A short write counts as a failure, as the rest of the line is not sent again. A failed
  // assertion leaves just this helper, not the test that called it.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(ours, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next protocol line that is not an event (events are kept aside).
  std::string answer() {
    // An empty line means that time ran out or the program closed its side. It is handed back, so
    // the caller's expectation fails instead of waiting on. An event passed over starts a new
    // ten-second wait.
    for (;;) {
      auto line = next_line();
      if (line.empty() || !line.starts_with("{\"event\"")) return line;
      events.push_back(line);
    }
  }
  std::string next_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // The buffer is searched before polling, because one read may bring several lines and poll
      // knows nothing of bytes already taken. Of "a", a line break and "b", this returns "a" and
      // keeps "b" for the next call.
      if (auto end = buffer.find('\n'); end != std::string::npos) {
        auto line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return line;
      }
      // The deadline is fixed at the start, so a line that trickles in piece by piece still has
      // ten seconds in total.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{ours, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const auto n = ::read(ours, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  zelvo::testing::TempDir dir;
  int ours = -1;
  int stdout_read = -1;
  pid_t child = -1;
  std::string buffer;
  std::vector<std::string> events;
};

// The steps build on each other: the controller is found, then connected, then sent a command, and
// that must be answered before "received" and "record" can show it.
TEST_F(HarnessProgram, AnswersCallsRefusesWhatNeedsAWindowAndStopsAtTheEndOfInput) {
  send(R"({"id":1,"module":"app","command":"version"})");
  EXPECT_EQ(answer(), R"({"id":1,"error":"app.version is not available without a window"})");
  send(R"({"id":2,"module":"event","command":"listen","args":{"event":"ble://snapshot"}})");
  EXPECT_EQ(answer(), R"({"id":2,"value":null})");
  send(R"({"id":3,"name":"no_such_command"})");
  EXPECT_THAT(answer(), HasSubstr(R"("id":3,"error":)"));
  send(R"({"id":4,"sim":{"device":"nobody","dropLink":true}})");
  EXPECT_EQ(answer(), R"({"id":4,"error":"no simulated controller nobody"})");
  send(R"({"id":5,"sim":{"device":"sim-legacy-1","boot":true}})");
  EXPECT_EQ(answer(), R"({"id":5,"value":"sim-boot-1"})");

  // A device found and connected, and one command through the service.
  send(R"({"id":6,"name":"start_ble_scan"})");
  EXPECT_THAT(answer(), HasSubstr(R"("id":6,"value")"));
  send(R"({"id":7,"name":"connect_ble_device","args":{"deviceId":"sim-legacy-1"}})");
  EXPECT_THAT(answer(), HasSubstr(R"("id":7,"value")"));
  send(R"({"id":8,"name":"send_ble_command","args":{"deviceId":"sim-legacy-1","commandText":"SET_NAME:Shed"}})");
  EXPECT_THAT(answer(), HasSubstr(R"("id":8,"value")"));
  send(R"({"id":9,"sim":{"device":"sim-legacy-1","received":true}})");
  EXPECT_THAT(answer(), HasSubstr(R"("SET_NAME:Shed")"));
  // The firmware's record as it stands, the command and its argument apart.
  send(R"({"id":10,"sim":{"device":"sim-legacy-1","record":true}})");
  EXPECT_THAT(answer(), HasSubstr(R"({"road":"legacy","command":"SET_NAME","argument":"Shed","ok":true})"));
  EXPECT_FALSE(events.empty()) << "the service's snapshots come as events";

  ::shutdown(ours, SHUT_WR);
  // The shutdown above ends just the program's input. Our reading side stays open while it winds
  // down.
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  child = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Standard output carried the log, never a protocol line.
  std::string logged;
  char chunk[4096];
  // Reads up to the pipe's end of file, which comes once the program has exited and no writing end
  // is left open.
  for (ssize_t n; (n = ::read(stdout_read, chunk, sizeof chunk)) > 0;) logged.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(logged.find("{\"id\""), std::string::npos);
}

// The end of input is the window's quit: an output a page holds on over the
// LAN goes off before the program ends, as the shell's shutdown handlers send
// it, instead of staying on with nobody left to switch it off.
TEST_F(HarnessProgram, TheEndOfInputSwitchesHeldOutputsOffAsQuitDoes) {
  // The controller runs inside the test process and the program outside it; they meet over the
  // loopback address. The runtime is declared first, so the controller that uses its executor is
  // destroyed before it.
  platform::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  rt.start();
  lan_client::Key key{};
  // Key bytes 7, 20, 33 and so on, cut to eight bits. The same key goes to the controller and, as
  // base64, into the call.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 + i * 13);
  devsim::LanController device{rt.executor(), devsim::LanControllerOptions{.key = key}};
  ASSERT_TRUE(device.start().has_value());

  const Json call = {{"id", 1},
                     {"name", "lan_live_output"},
                     {"page", {{"view", 1}, {"generation", 1}}},
                     {"args",
                      {{"ip", "127.0.0.1"},
                       {"udpPort", device.udp_port()},
                       {"keyB64", platform::encoding::base64_encode(key)},
                       {"output", "output3"},
                       {"state", true}}}};
  send(call.dump());
  EXPECT_THAT(answer(), HasSubstr(R"("id":1,"value")"));
  // A datagram may still be on its way here when its call or the program has ended.
  const auto last_is = [&](bool on) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      // Judges by the newest datagram, so that an earlier "on" can't hide a later "off", nor the
      // other way round.
      const auto seen = device.datagrams();
      if (!seen.empty() && seen.back().on == on) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // Must hold before the input ends: without an "on" seen first, the "off" checked below would
  // prove nothing.
  ASSERT_TRUE(last_is(true));

  ::shutdown(ours, SHUT_WR);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  child = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(last_is(false)) << "the held output was left on at the end of input";
  EXPECT_EQ(device.datagrams().back().output, "output3");
  device.stop();
}

}  // namespace
}  // namespace zelvo::harness
