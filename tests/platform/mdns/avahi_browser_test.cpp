// The system browser against a daemon of the test's own: publications on the
// same host and on a second host across a veth pair, and a daemon that goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "platform/mdns/avahi_sandbox.hpp"
#include "platform/mdns/browser.hpp"

namespace zelvo::platform::mdns {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::AvahiSandbox;
using zelvo::testing::Publication;

// Full names in the tests are the instance name, a dot and this type, final dot included.
constexpr const char* kType = "_zelvo-ctl._udp.local.";

// The latest resolution of each full name, once every one of `wanted` resolved
// (or the limit passed).
std::map<std::string, ResolvedService> resolutions(Receiver& events, const std::vector<std::string>& wanted,
                                                   Clock::duration limit = 5s) {
  std::map<std::string, ResolvedService> seen;
  // One fixed deadline covers the whole wait, so a steady flow of other events cannot prolong it.
  const auto deadline = Clock::now() + limit;
  const auto complete = [&] {
    for (const auto& name : wanted) {
      if (!seen.contains(name)) return false;
    }
    return true;
  };
  while (!complete()) {
    auto next = events.next_until(deadline);
    // A passed deadline and a closed browse both end the loop with whatever was collected. Callers
    // therefore check that a name is present before they use it.
    if (next.kind != Next::Kind::event) break;
    // The service is read only for resolved events; other kinds are consumed and dropped. A later
    // resolution of the same name overwrites the earlier one.
    if (next.event.kind == BrowseEvent::Kind::resolved) seen[next.event.fullname] = *next.event.service;
  }
  return seen;
}

// Gives each test a daemon of its own. Where the sandbox cannot start, the skip in SetUp keeps the
// test body from running, so the bodies can use the pointer without checking it.
class AvahiBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AvahiSandbox::start();
    if (!started) GTEST_SKIP() << "no mDNS sandbox: " << started.error();
    sandbox = std::move(*started);
  }
  std::unique_ptr<AvahiSandbox> sandbox;
};

TEST_F(AvahiBrowser, ResolvesPublicationsOfThisHostWithHostAddressesAndTxt) {
  ASSERT_TRUE(sandbox->publish({
      {.name = "zelvo-LOC1", .port = 5886, .txt = {"tcp=5999", "flag"}},
      {.name = "lamp", .port = 7000},
      // Another service type on the same daemon stays out of the browse.
      {.name = "zelvo-HTTP", .type = "_http._tcp", .port = 80},
  }));

  auto browser = open_system_browser();
  ASSERT_TRUE(browser) << browser.error();
  auto events = (*browser)->browse(kType);
  ASSERT_TRUE(events) << events.error();
  auto seen = resolutions(**events, {"zelvo-LOC1._zelvo-ctl._udp.local.", "lamp._zelvo-ctl._udp.local."});
  (*browser)->shutdown();

  ASSERT_TRUE(seen.contains("zelvo-LOC1._zelvo-ctl._udp.local.")) << seen.size();
  const auto& controller = seen.at("zelvo-LOC1._zelvo-ctl._udp.local.");
  // The host name is expected without a final dot, unlike the full service names.
  EXPECT_EQ(controller.hostname, std::string(AvahiSandbox::kHostName) + ".local");
  EXPECT_EQ(controller.port, 5886);
  ASSERT_FALSE(controller.addresses.empty());
  for (const auto& address : controller.addresses) {
    EXPECT_TRUE(address.text == "127.0.0.1" || address.text == "::1") << address.text;
    EXPECT_EQ(address.family == Family::ipv4, address.text == "127.0.0.1");
  }
  // The record was published as "tcp=5999", so the lookup has to ignore the case of the key. An
  // entry with no equals sign, such as "flag", reads as empty text.
  EXPECT_EQ(controller.txt_text("TCP"), "5999");
  EXPECT_EQ(controller.txt_text("flag"), "");
  ASSERT_TRUE(seen.contains("lamp._zelvo-ctl._udp.local."));
  EXPECT_EQ(seen.at("lamp._zelvo-ctl._udp.local.").port, 7000);
  EXPECT_FALSE(seen.contains("zelvo-HTTP._http._tcp.local."));
}

TEST_F(AvahiBrowser, FindsAControllerOnAnotherHost) {
  auto remote = sandbox->publish_remote({.name = "zelvo-REM1", .txt = {"tcp=6001"}});
  // The second host needs more from the machine than the local sandbox does, so its absence skips
  // the test instead of failing it.
  if (!remote) GTEST_SKIP() << "no second host: " << remote.error();

  auto browser = open_system_browser();
  ASSERT_TRUE(browser) << browser.error();
  auto events = (*browser)->browse(kType);
  ASSERT_TRUE(events) << events.error();
  auto seen = resolutions(**events, {"zelvo-REM1._zelvo-ctl._udp.local."});

  ASSERT_TRUE(seen.contains("zelvo-REM1._zelvo-ctl._udp.local."));
  const auto& controller = seen.at("zelvo-REM1._zelvo-ctl._udp.local.");
  EXPECT_EQ(controller.hostname, std::string(AvahiSandbox::kRemoteHostName) + ".local");
  // Exactly one address is expected, the remote end of the veth pair. The assertion also guards
  // the index below.
  ASSERT_EQ(controller.addresses.size(), 1u);
  EXPECT_EQ(controller.addresses[0].text, AvahiSandbox::kRemoteVethAddress);
  EXPECT_EQ(controller.txt_text("tcp"), "6001");
}

TEST_F(AvahiBrowser, DaemonGoneClosesTheBrowseAndNewBrowsersFailAtOnce) {
  auto browser = open_system_browser();
  ASSERT_TRUE(browser) << browser.error();
  auto events = (*browser)->browse(kType);
  ASSERT_TRUE(events) << events.error();

  sandbox->stop_daemon();
  const auto deadline = Clock::now() + 5s;
  Next next;
  // Events queued before the daemon stopped may still come out first, so they are drained. If the
  // deadline passes instead, the loop ends as well, and the check for closed then fails.
  do {
    next = (*events)->next_until(deadline);
  } while (next.kind == Next::Kind::event);
  EXPECT_EQ(next.kind, Next::Kind::closed);

  // With the daemon gone, opening must report an error promptly; a browser that waited for the
  // daemon to return would overrun the one-second bound.
  const auto before = Clock::now();
  auto refused = open_system_browser();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_LT(Clock::now() - before, 1s);
}

}  // namespace
}  // namespace zelvo::platform::mdns
