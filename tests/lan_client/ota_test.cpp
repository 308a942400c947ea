// An update from a URL over the LAN as the front end follows it: ota_begin_url
// on the sealed lane, then ota_status until the controller reports the end,
// and the new version once it has rebooted.

#include <gtest/gtest.h>

#include "devsim/firmware_ota.hpp"
#include "lan_client/command.hpp"
#include "lan_test_support.hpp"
#include "media_upload/media_server.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class LanOtaTest : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    ASSERT_TRUE(updating.start().has_value());
  }
  void TearDown() override {
    updating.stop();
    media_upload::stop();
    LanTest::TearDown();
  }

  Json send(const std::string& command, Json args = Json::object()) {
    auto reply = run(rt, lan_send_command("127.0.0.1", updating.tcp_port(), key_b64, {}, command, std::move(args), {}));
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? *reply : Json();
  }

  // The front end's follow: status reads until the update is no longer active.
  Json followed() {
    Json status;
    eventually([&] {
      status = send("ota_status").value("data", Json());
      return status.is_object() && !status.value("active", true);
    });
    return status;
  }

  zelvo::testing::TempDir dir;
  devsim::LanController updating{
      rt.executor(), devsim::LanControllerOptions{.key = key, .ota = {.step_delay = 0ms, .reboot_delay = 0ms}}};
};

TEST_F(LanOtaTest, ADownloadThatCompletesEndsInTheNewVersion) {
  const auto image = devsim::sim_firmware_image("3.2.0", "zelvo-brava");
  auto served = media_upload::start(rt.executor(), dir.write("fw.bin", image), "127.0.0.1");
  ASSERT_TRUE(served.has_value()) << served.error();

  EXPECT_EQ(send("ota_status")["data"], Json({{"active", false}, {"state", "idle"}, {"pct", 0}}));
  // The arguments as the front end sends them: url, variant, sha256.
  const Json started =
      send("ota_begin_url", {{"url", served->url}, {"variant", "zelvo-brava"}, {"sha256", served->sha256}});
  EXPECT_EQ(started.value("status", ""), "ok");
  EXPECT_EQ(followed(), Json({{"active", false}, {"state", "complete"}, {"pct", 100}}));
  EXPECT_EQ(updating.model()->firmware(), "3.2.0");
}

TEST_F(LanOtaTest, ABadDigestIsRefusedAndTheOldFirmwareKeepsRunning) {
  const auto image = devsim::sim_firmware_image("3.2.0", "zelvo-brava");
  auto served = media_upload::start(rt.executor(), dir.write("fw.bin", image), "127.0.0.1");
  ASSERT_TRUE(served.has_value()) << served.error();
  const std::string wrong(64, 'a');
  const std::string running = updating.model()->firmware();
  send("ota_begin_url", {{"url", served->url}, {"variant", "zelvo-brava"}, {"sha256", wrong}});
  const Json status = followed();
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["msg"], "bad_hash");
  EXPECT_EQ(updating.model()->firmware(), running);
  // A refusal at the start answers as the controller's error.
  EXPECT_EQ(send("ota_begin_url", {{"sha256", wrong}}).value("detail", ""), "no_url");
}

}  // namespace
}  // namespace zelvo::lan_client
