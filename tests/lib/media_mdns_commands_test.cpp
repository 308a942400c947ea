// The discovery and media-server commands through the dispatcher: the page's
// arguments reach them and their answers come back as the page reads them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "devsim/media_download.hpp"
#include "dispatch_test_support.hpp"
#include "platform/mdns/avahi_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::lib::test {
namespace {

using namespace std::chrono_literals;

// The status before any upload and again after a stop. It is compared as dumped text, so the order
// of the keys counts as well.
const Json kDefaultStatus = Json::parse(R"({"listening":false,"connections":0,"served":false,"bytesSent":0,"error":null})");

// Runs a command without arguments and checks that it was answered before the dispatcher returned.
// An error is recorded as a test failure and gives a null value, so the calling test goes on.
Json sync_answer(zelvo::testing::HeadlessShell& shell, const std::string& name) {
  auto call = dispatch_call(shell, name, Json::object());
  EXPECT_TRUE(call.answered_before_return) << name << " runs on the calling thread";
  auto answer = call.outcome.get().answer;
  EXPECT_TRUE(answer) << answer.error();
  return answer ? *answer : Json();
}

TEST(MediaCommands, StartStatusAndStopAsThePageSeesThem) {
  zelvo::testing::HeadlessShell shell;
  zelvo::testing::TempDir dir;
  EXPECT_EQ(sync_answer(shell, "media_upload_status").dump(), kDefaultStatus.dump());

  auto empty = answer_of(shell, "media_upload_start",
                         Json{{"path", dir.write("empty.mp3", "").string()}, {"deviceIp", "127.0.0.1"}});
  EXPECT_EQ(empty, Result<Json>(fail("that file is empty")));

  const auto file = dir.write("song.mp3", "ID3 some frames");
  auto started = answer_of(shell, "media_upload_start", Json{{"path", file.string()}, {"deviceIp", "127.0.0.1"}});
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : started->items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("url", "sha256", "size"));
  // The text "ID3 some frames" is 15 bytes long, the same number expected as bytesSent below.
  EXPECT_EQ((*started)["size"], 15);
  EXPECT_EQ((*started)["sha256"].get<std::string>().size(), 64u);

  auto fetched = devsim::fetch((*started)["url"].get<std::string>());
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->body, "ID3 some frames");
  Json status;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The client can hold the whole body before the server has stopped listening, so the status is
  // polled for up to 5 s. On a time-out the comparison below fails and shows the last status.
  do {
    status = sync_answer(shell, "media_upload_status");
  } while (status["listening"] == true && std::chrono::steady_clock::now() < until);
  // One complete download ends the listening by itself, while the counters stay readable until the
  // stop.
  EXPECT_EQ(status.dump(), R"({"listening":false,"connections":1,"served":true,"bytesSent":15,"error":null})");

  // Stopping is allowed with nothing running, also twice in a row, and it resets the status to its
  // defaults.
  EXPECT_EQ(sync_answer(shell, "media_upload_stop"), nullptr);
  EXPECT_EQ(sync_answer(shell, "media_upload_stop"), nullptr);
  EXPECT_EQ(sync_answer(shell, "media_upload_status").dump(), kDefaultStatus.dump());
}

TEST(DiscoverCommand, FindsThePublishedControllerAndReportsAMissingDaemon) {
  // Uses a real Avahi daemon in a sandbox; where that cannot be set up the test is skipped, not
  // failed.
  auto sandbox = zelvo::testing::AvahiSandbox::start();
  if (!sandbox) GTEST_SKIP() << "no mDNS sandbox: " << sandbox.error();
  ASSERT_TRUE((*sandbox)->publish({{.name = "zelvo-DISP1", .txt = {"tcp=6000"}}, {.name = "zelvo-NEXT"}}));
  zelvo::testing::HeadlessShell shell;

  const auto before = std::chrono::steady_clock::now();
  // The time-out is 4 s and the check below allows 3 s, so passing requires the early end on the
  // match, which ignores case.
  auto found = answer_of(shell, "lan_discover", Json{{"timeoutMs", 4000}, {"expectSerial", "disp1"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "the match ends the browse";
  // The list may also hold the other controller, so the device is picked by serial. If it is
  // absent, this stays null and the is_object check fails.
  Json mine;
  for (const auto& device : *found) {
    if (device["serial"] == "DISP1") mine = device;
  }
  ASSERT_TRUE(mine.is_object()) << found->dump();
  EXPECT_EQ(mine["name"], "zelvo-DISP1");
  EXPECT_EQ(mine["tcpPort"], 6000);
  EXPECT_EQ(mine["udpPort"], 5885);
  EXPECT_EQ(mine["hostname"], std::string(zelvo::testing::AvahiSandbox::kHostName) + ".local");
  // The address depends on the machine, so the check is that the main address is the first of the
  // list.
  EXPECT_EQ(mine["ip"], mine["addresses"][0]);

  (*sandbox)->stop_daemon();
  // Null is accepted for both arguments, so the error comes from the stopped daemon and not from
  // reading them.
  auto refused = answer_of(shell, "lan_discover", Json{{"timeoutMs", nullptr}, {"expectSerial", nullptr}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("mDNS daemon: "));
}

}  // namespace
}  // namespace zelvo::lib::test
