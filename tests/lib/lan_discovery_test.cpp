// Discovery against a scripted browser on a clock of the test's own: the records
// it makes, when the browse ends, and the lines it writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "lib/lan_discovery.hpp"
#include "platform/log/log.hpp"

namespace zelvo::lib {
namespace {

namespace mdns = platform::mdns;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One scripted happening. Steps must be listed by ascending time, because the receiver looks just
// at the front of the queue.
struct Step {
  std::chrono::milliseconds at;  // since the browse started
  std::optional<mdns::BrowseEvent> event;  // none: the channel closes
};

// Events arrive at scripted times; waiting moves the test's clock, never the real one.
struct Script {
  // An arbitrary fixed origin. Results and log lines depend on differences from it, not on its
  // value.
  mdns::Clock::time_point start = mdns::Clock::time_point(1000h);
  // Moved forward by ScriptedReceiver and read by the discovery through deps.now, so both share
  // one notion of time.
  mdns::Clock::time_point now = start;
  std::deque<Step> steps;
  // Makes opening the browser fail, before any ScriptedBrowser exists. browse_error fails one step
  // later, once the browser has been created.
  std::optional<std::string> open_error;
  std::optional<std::string> browse_error;
  bool shut_down = false;
};

// Plays the script back without sleeping: each call either delivers the front step or reports a
// time-out, and sets the clock to the moment at which that would have happened.
class ScriptedReceiver final : public mdns::Receiver {
 public:
  // Keeps a reference, so the Script must outlive the receiver; the fixture owns it for the whole
  // test.
  explicit ScriptedReceiver(Script& script) : script_(script) {}
  mdns::Next next_until(mdns::Clock::time_point deadline) override {
    // An empty script acts like a silent network and waits out the deadline. A step due exactly at
    // the deadline is still delivered. One at 3001 ms with a deadline of 3000 ms stays queued, and
    // the clock stops at 3000.
    if (script_.steps.empty() || script_.start + script_.steps.front().at > deadline) {
      // Taking the maximum keeps the clock from running backwards when the deadline has already
      // passed.
      script_.now = std::max(script_.now, deadline);
      return {mdns::Next::Kind::timed_out, {}};
    }
    Step step = std::move(script_.steps.front());
    script_.steps.pop_front();
    // A step that is already overdue is delivered at the current time instead of turning the clock
    // back.
    script_.now = std::max(script_.now, script_.start + step.at);
    if (!step.event) return {mdns::Next::Kind::closed, {}};
    return {mdns::Next::Kind::event, std::move(*step.event)};
  }

 private:
  Script& script_;
};

class ScriptedBrowser final : public mdns::Browser {
 public:
  explicit ScriptedBrowser(Script& script) : script_(script) {}
  Result<std::unique_ptr<mdns::Receiver>> browse(std::string_view type) override {
    // Checked on each browse, so a changed service type fails the tests that get this far.
    EXPECT_EQ(type, "_zelvo-ctl._udp.local.");
    if (script_.browse_error) return fail(*script_.browse_error);
    return std::unique_ptr<mdns::Receiver>(new ScriptedReceiver(script_));
  }
  void shutdown() override { script_.shut_down = true; }

 private:
  Script& script_;
};

mdns::Address v4(std::string text) { return {mdns::Family::ipv4, std::move(text), 0}; }
mdns::Address v6(std::string text, std::uint32_t scope = 0) { return {mdns::Family::ipv6, std::move(text), scope}; }

// Builds a resolution event. The full name is copied into the service first and moved into the
// event afterwards, so the order of these two statements matters.
mdns::BrowseEvent resolved(std::string fullname, std::vector<mdns::Address> addresses,
                           std::vector<mdns::TxtProperty> txt = {}, std::string host = "esp32.local.") {
  mdns::ResolvedService service{fullname, std::move(host), 5886, std::move(addresses), std::move(txt)};
  return {mdns::BrowseEvent::Kind::resolved, std::move(fullname), std::move(service)};
}

// TXT values are raw bytes in the record, so the text is copied byte by byte.
mdns::TxtProperty txt(std::string key, std::string value) { return {std::move(key), Bytes(value.begin(), value.end())}; }

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each captured line starts with the stream it went to, so the expected lines also check that
    // the output went to "out".
    platform::log::set_sink([this](platform::log::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex);
      lines.push_back((stream == platform::log::Stream::out ? "out " : "err ") + std::string(line));
    });
  }
  // The sink captures this fixture; left installed, a later log call would write into a destroyed
  // object.
  void TearDown() override { platform::log::set_sink({}); }

  // Runs one discovery against the script. Error texts, steps and the clock are read while it
  // runs, so a test sets them up before the call and may change them between two calls.
  Result<std::vector<LanDevice>> discover(std::uint64_t timeout_ms, std::optional<std::string> expect = std::nullopt) {
    DiscoveryDeps deps;
    deps.open_browser = [this]() -> Result<std::unique_ptr<mdns::Browser>> {
      if (script.open_error) return fail(*script.open_error);
      return std::unique_ptr<mdns::Browser>(new ScriptedBrowser(script));
    };
    deps.now = [this] { return script.now; };
    return discover_blocking(timeout_ms, std::move(expect), deps);
  }

  Script script;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(Discovery, RecordsNameSerialAddressesAndPorts) {
  // The first device mixes address families and writes its TXT key in capitals. The others cover a
  // prefix in the wrong case with a signed port, a bare prefix without a TCP entry, and a name
  // without the service suffix whose port is too large.
  script.steps = {
      {10ms, resolved("zelvo-ABC123._zelvo-ctl._udp.local.",
                      {v6("fe80::1", 3), v4("10.0.0.9"), v6("2001:db8::1"), v4("10.0.0.4")},
                      {txt("TCP", "5999")}, "zelvo-abc123.local.")},
      {20ms, resolved("Zelvo-DEF._zelvo-ctl._udp.local.", {v6("2001:db8::7")}, {txt("tcp", "+6001")})},
      {30ms, resolved("zelvo-._zelvo-ctl._udp.local.", {v4("10.0.0.3")}, {txt("udp", "1")})},
      {40ms, resolved("lamp", {v4("10.0.0.2")}, {txt("tcp", "70000")})},
  };
  auto found = discover(3000);
  ASSERT_TRUE(found) << found.error();
  // Indexed by name, so the checks do not depend on the order of the returned list.
  std::map<std::string, LanDevice> by_name;
  for (auto& device : *found) by_name[device.name] = device;
  ASSERT_EQ(by_name.size(), 4u);

  // IPv4 addresses come first and then IPv6, each group in the order received: .9 stays ahead of
  // .4. The main address is the first of the list, and the scope 3 of fe80::1 does not appear in
  // its text.
  const LanDevice expected{"zelvo-ABC123", "ABC123", "10.0.0.9",
                           {"10.0.0.9", "10.0.0.4", "fe80::1", "2001:db8::1"}, 5999, 5885, "zelvo-abc123.local."};
  EXPECT_EQ(by_name.at("zelvo-ABC123"), expected);
  EXPECT_EQ(to_json(expected).dump(),
            R"({"name":"zelvo-ABC123","serial":"ABC123","ip":"10.0.0.9","addresses":["10.0.0.9","10.0.0.4",)"
            R"("fe80::1","2001:db8::1"],"tcpPort":5999,"udpPort":5885,"hostname":"zelvo-abc123.local."})");

  EXPECT_EQ(by_name.at("Zelvo-DEF").serial, std::nullopt);  // the prefix is case-sensitive
  EXPECT_EQ(by_name.at("Zelvo-DEF").ip, "2001:db8::7");
  EXPECT_EQ(by_name.at("Zelvo-DEF").tcp_port, 6001);
  EXPECT_EQ(to_json(by_name.at("Zelvo-DEF"))["serial"], nullptr);
  // The prefix matches but nothing follows it, which gives an empty serial, unlike the absent one
  // of a name that lacks the prefix.
  EXPECT_EQ(by_name.at("zelvo-").serial, "");
  EXPECT_EQ(by_name.at("zelvo-").tcp_port, 5886);
  EXPECT_EQ(by_name.at("lamp").tcp_port, 5886);

  // The time in brackets is the test clock's distance from the start of the browse, hence exactly
  // the 10 ms of the first step.
  EXPECT_THAT(lines, ::testing::Contains(
                         "out [mdns]   + zelvo-ABC123 serial=ABC123 ip=10.0.0.9 tcp=5999 host=zelvo-abc123.local. "
                         "addrs=[10.0.0.9 10.0.0.4 fe80::1 2001:db8::1] (10 ms)"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("out [mdns]   + Zelvo-DEF serial=- ip=2001:db8::7")));
  EXPECT_TRUE(script.shut_down);
}

// A port counts if the whole text is a decimal number from 0 to 65535 with at most one leading
// plus. So 65535 is taken and 65536 is not, and 0 is kept as it is. Anything else, including a
// missing entry, gives 5886.
TEST_F(Discovery, TcpPortFromTxt) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {"5999", 5999}, {"+5999", 5999}, {"0", 0},       {"65535", 65535}, {"65536", 5886}, {"99999999999", 5886},
      {"-1", 5886},   {"+", 5886},     {"-", 5886},    {"", 5886},       {"59 99", 5886}, {" 5999", 5886},
      {"++1", 5886},  {"5999x", 5886}, {"0x10", 5886}, {std::nullopt, 5886},
  };
  for (const auto& c : cases) EXPECT_EQ(tcp_port_from_txt(c.value), c.port) << c.value.value_or("<absent>");
}

TEST_F(Discovery, TakesTheLatestResolutionUntilTheDeadline) {
  // The found event carries no addresses and leaves no trace. The second resolution of zelvo-A
  // replaces the first, zelvo-B is dropped for lack of an address, and zelvo-C comes 1 ms after
  // the deadline.
  script.steps = {
      {5ms, mdns::BrowseEvent{mdns::BrowseEvent::Kind::found, "zelvo-A._zelvo-ctl._udp.local.", std::nullopt}},
      {10ms, resolved("zelvo-A._zelvo-ctl._udp.local.", {v4("10.0.0.1")})},
      {20ms, resolved("zelvo-B._zelvo-ctl._udp.local.", {})},
      {2500ms, resolved("zelvo-A._zelvo-ctl._udp.local.", {v4("10.0.0.2"), v4("10.0.0.1")})},
      {3001ms, resolved("zelvo-C._zelvo-ctl._udp.local.", {v4("10.0.0.3")})},
  };
  auto found = discover(3000);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ip, "10.0.0.2");
  EXPECT_THAT((*found)[0].addresses, ElementsAre("10.0.0.2", "10.0.0.1"));
  // Matches the complete log in order, so an additional line, for instance for the found event,
  // would fail here.
  EXPECT_THAT(lines, ElementsAre("out [mdns] browse _zelvo-ctl._udp.local. for up to 3000 ms, want=<any>",
                                 ::testing::StartsWith("out [mdns]   + zelvo-A "),
                                 "out [mdns]   zelvo-B._zelvo-ctl._udp.local. resolved with NO address — skipped",
                                 ::testing::StartsWith("out [mdns]   + zelvo-A "),
                                 "out [mdns] done in 3000 ms — 1 device(s): A@10.0.0.2"));
}

TEST_F(Discovery, ZeroTimeOutAndAClosedChannelEndWithWhatWasFound) {
  // The receiver would hand out this step even at a deadline of 0 ms. The empty result therefore
  // shows that the discovery ends before it asks for an event.
  script.steps = {{0ms, resolved("zelvo-A._zelvo-ctl._udp.local.", {v4("10.0.0.1")})}};
  auto none = discover(0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(lines.back(), "out [mdns] done in 0 ms — 0 device(s): none");

  script.now = script.start;
  // The channel closes at 50 ms, before the wanted device B would appear at 60 ms. That ends the
  // browse as a success with what was found so far, without waiting for the 3000 ms.
  script.steps = {{10ms, resolved("zelvo-A._zelvo-ctl._udp.local.", {v4("10.0.0.1")})},
                  {50ms, std::nullopt},
                  {60ms, resolved("zelvo-B._zelvo-ctl._udp.local.", {v4("10.0.0.2")})}};
  auto closed = discover(3000, "B");
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ(lines.back(), "out [mdns] done in 50 ms — 1 device(s): A@10.0.0.1");
}

TEST_F(Discovery, StopsOnTheExpectedSerialIgnoringAsciiCase) {
  // The wanted device comes third, so the browse ends at 300 ms with three devices and zelvo-LATE
  // is never read. The lamp has no serial and is therefore listed by its name in the closing line.
  script.steps = {
      {100ms, resolved("zelvo-OTHER._zelvo-ctl._udp.local.", {v4("10.0.0.1")})},
      {200ms, resolved("lamp._zelvo-ctl._udp.local.", {v4("10.0.0.5")})},
      {300ms, resolved("zelvo-ABC123._zelvo-ctl._udp.local.", {v4("10.0.0.2")})},
      {400ms, resolved("zelvo-LATE._zelvo-ctl._udp.local.", {v4("10.0.0.3")})},
  };
  auto found = discover(3000, "abc123");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 3u);
  EXPECT_EQ(lines.front(), "out [mdns] browse _zelvo-ctl._udp.local. for up to 3000 ms, want=abc123");
  EXPECT_THAT(lines.back(), ::testing::StartsWith("out [mdns] done in 300 ms (stopped early on match — list is "
                                                  "partial) — 3 device(s): "));
  // Looks for the entries separately, as their order in the line is not part of the check.
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("lamp@10.0.0.5"));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("ABC123@10.0.0.2"));
}

TEST_F(Discovery, FailsWhenBrowsingCannotStart) {
  script.open_error = "Daemon not running";
  EXPECT_EQ(discover(3000), Result<std::vector<LanDevice>>(fail("mDNS daemon: Daemon not running")));
  script.open_error.reset();
  script.browse_error = "Bad state";
  EXPECT_EQ(discover(3000), Result<std::vector<LanDevice>>(fail("mDNS browse: Bad state")));
  script.browse_error.reset();
  // The largest 64-bit time-out cannot be added to the clock without overflow. It must come back
  // as a browse error instead of a deadline that wrapped around.
  auto too_long = discover(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error(), ::testing::StartsWith("mDNS browse: "));
  // The first failure never had a browser, so the flag comes from the calls after it.
  EXPECT_TRUE(script.shut_down);
  // The opening "browse" line is missing too: nothing is logged for a browse that did not start.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zelvo::lib
