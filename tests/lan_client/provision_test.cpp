#include "lan_client/provision.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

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

// Whoever answers on the port is not to be trusted with the application's
// stack or memory: a reply nested past the limit, or one that never ends its
// line, is refused; one just at the limit still reads.
TEST_F(ProvisionTest, DeepOrEndlessRepliesAreRefused) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    std::string reply;
    bool line_feed;
    std::string error;  // empty: the reply reads
  };
  const std::vector<Case> cases = {
      {"at the depth limit", nested(platform::json::kMaxNesting), true, ""},
      {"one past it", nested(platform::json::kMaxNesting + 1), true,
       "bad provisioning response JSON: nested deeper than 128 levels"},
      {"2,000 deep", nested(2'000), true, "bad provisioning response JSON: nested deeper than 128 levels"},
      // Longer than any line taken: refused before it is parsed.
      {"100,000 deep", nested(100'000), true, "bad provisioning response JSON: the reply is longer than 4096 bytes"},
      {"a line of the longest length", "\"" + std::string(kMaxProvisionReplyBytes - 2, 'x') + "\"", true, ""},
      {"a megabyte without a line feed", std::string(1 << 20, ' '), false,
       "bad provisioning response JSON: the reply is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    LanFaults faults;
    faults.provision_reply = c.reply;
    faults.provision_no_line_feed = !c.line_feed;
    device.set_faults(faults);
    auto reply = provision(Json::object());
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << c.name << ": " << reply.error();
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.error) << c.name;
    }
  }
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
