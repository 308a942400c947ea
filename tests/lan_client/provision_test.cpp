#include "lan_client/provision.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;

class ProvisionTest : public LanTest {
 protected:
  Result<Json> provision(Json fields, Limits limits = {}) {
    return run(rt, lan_provision("127.0.0.1", device.provision_port(), std::move(fields), limits));
  }
};

TEST_F(ProvisionTest, SendsOneSortedLineAndAnswersTheReplyLine) {
  LogCapture log;
  const auto start = Clock::now();
  auto reply = provision(Json::parse(R"({"ssid":"Haunt","pass":"s3cret","nested":{"b":1,"a":2}})"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"serial", "SIM0001"}, {"status", "ok"}}));
  // The controller keeps the connection open: the line feed ends the call.
  EXPECT_LT(ms_between(start, Clock::now()), 1000);
  EXPECT_EQ(device.provision_lines(),
            std::vector<std::string>{R"({"nested":{"a":2,"b":1},"pass":"s3cret","ssid":"Haunt"})"});
  // Plaintext credentials: nothing of the exchange is ever logged.
  EXPECT_TRUE(log.out().empty());
  EXPECT_TRUE(log.err().empty());

  ASSERT_TRUE(provision("just text"));
  EXPECT_EQ(device.provision_lines().back(), R"("just text")");
}

TEST_F(ProvisionTest, RepliesEndAtTheLineFeedOrTheClose) {
  LanFaults faults;
  faults.provision_no_line_feed = true;
  device.set_faults(faults);
  auto unterminated = provision(Json::object());
  ASSERT_TRUE(unterminated) << unterminated.error();
  EXPECT_EQ((*unterminated)["status"], "ok");

  faults = {};
  faults.provision_close = true;
  device.set_faults(faults);
  auto nothing = provision(Json::object());
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().starts_with("bad provisioning response JSON: ")) << nothing.error();
}

TEST_F(ProvisionTest, SilenceAndRefusalFailWithThePort) {
  LanFaults faults;
  faults.provision_silent = true;
  device.set_faults(faults);
  Limits limits;
  limits.provision = 150ms;
  auto silent = provision(Json::object(), limits);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "provisioning :" + std::to_string(device.provision_port()) + " timed out");

  const std::uint16_t port = closed_port();
  auto refused = run(rt, lan_provision("127.0.0.1", port, Json::object()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "provisioning :" + std::to_string(port) + " error: Connection refused");
}

}  // namespace
}  // namespace zelvo::lan_client
