/*
 * Runs the link layer against a simulated Bluetooth central: finding a peripheral by id,
 * connecting, discovering services, waiting for notifications and reading DeviceInfo. The fixture
 * owns the central, and its helpers run each coroutine to completion on the test runtime, so the
 * tests read as plain sequential code. Faults are set on a peripheral between two connect calls,
 * and the resulting error shows which step was reached. Notification waits use a scripted stream
 * instead of a peripheral.
 */
#include "adoption/ble/link.hpp"

#include "adoption/ble/bent_controller.hpp"
#include "adoption/ble/device_info.hpp"
#include "adoption/ble/gatt.hpp"
#include "devsim/legacy_controller.hpp"
#include "devsim/secure_controller.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "platform/runtime/timeout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace zelvo::adoption::ble {
namespace {

namespace pble = platform::ble;
using namespace std::chrono_literals;
using platform::runtime::testing::Clock;
using platform::runtime::testing::ms_since;
using platform::runtime::testing::RuntimeTest;
using testing::BentController;
using ::testing::HasSubstr;

// Short limits: the scan window is not what these tests look at.
constexpr Limits kShort{.scan_window = 1ms, .connect = 50ms, .discovery = 50ms};

class LinkTest : public RuntimeTest {
 protected:
  // The returned control lets a test change the faults later, also while the peripheral is
  // connected.
  std::shared_ptr<pble::SimPeripheralControl> add_secure(std::string id, devsim::SecureControllerOptions o = {}) {
    return central.add_peripheral(std::move(id), std::make_shared<devsim::SecureController>(o));
  }

  std::shared_ptr<pble::Adapter> adapter() { return run(central.adapters()).value().front(); }

  Result<std::shared_ptr<pble::Peripheral>> connect(std::string id) {
    return run(connect_and_discover(adapter(), std::move(id), kShort));
  }

  // An id that is not listed and a failed state query both give false, so a false result does not
  // tell the two apart.
  bool connected(const std::string& id) {
    auto listed = run(adapter()->peripherals()).value();
    for (auto& p : listed) {
      if (p->id() == id) return run(p->is_connected()).value_or(false);
    }
    return false;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The full qualification is needed: a bare run would find this member instead of the support
    // function.
    return platform::runtime::testing::run(rt, std::move(task));
  }

  pble::SimCentral central{{.has_adapter = true, .timing = pble::SimLinkTiming::instant()}};
};

TEST_F(LinkTest, ConnectsOnlyThePeripheralWhoseIdMatchesExactly) {
  // Listed first, so a prefix or substring match would take it for "dev-1".
  add_secure("dev-10");
  add_secure("dev-1");
  central.add_peripheral("legacy-1", std::make_shared<devsim::LegacyController>());

  // The expected text has two roles: its prefix decides whether the case takes the failure or the
  // success branch below.
  struct Case {
    std::string asked;
    std::string expected;  // the peripheral connected, or the failure text
  };
  const Case cases[] = {
      {"dev-1", "dev-1"},
      {"dev-10", "dev-10"},
      {"dev", "peripheral not found: dev"},
      {"DEV-1", "peripheral not found: DEV-1"},
      // Seen by no scan of the secure service.
      {"legacy-1", "peripheral not found: legacy-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto p = connect(c.asked);
    if (c.expected.starts_with("peripheral not found")) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)->id(), c.expected);
    EXPECT_TRUE(run((*p)->is_connected()).value());
    // Finding a characteristic shows that discovery ran as part of the call, not just the connect.
    EXPECT_TRUE(require_char(**p, gatt::kAuth));
  }
  EXPECT_FALSE(connected("legacy-1"));
}

TEST_F(LinkTest, EmptyIdIsRefusedBeforeAnyScan) {
  add_secure("dev-1");
  auto p = connect("");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "peripheral id is empty");
  // Refusing the empty id only after a scan would give the same error, so the scan count is what
  // proves the order.
  EXPECT_EQ(central.scan_start_count(), 0u);
  EXPECT_FALSE(connected("dev-1"));
}

// Uses faults as probes. With connect_error set, a second success means that no connect was
// attempted; with discovery_error added, the third call fails, which means that discovery does run
// again on a link that is already up.
TEST_F(LinkTest, ConnectedPeripheralIsNotConnectedAgainButIsRediscovered) {
  auto control = add_secure("dev-1");
  ASSERT_TRUE(connect("dev-1"));

  pble::SimFaults faults;
  faults.connect_error = "radio busy";  // any connect attempt now fails
  control->set_faults(faults);
  auto again = connect("dev-1");
  ASSERT_TRUE(again) << again.error();

  faults.discovery_error = "GATT database changed";
  control->set_faults(faults);
  auto third = connect("dev-1");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "discover_services: GATT database changed");
}

TEST_F(LinkTest, OnlyARunOutLimitDisconnects) {
  struct Case {
    const char* name;
    pble::SimFaults faults;
    bool connected_first;  // the link is up before the call
    std::string error;
    bool connected_after;
  };
  auto with = [](auto change) {
    pble::SimFaults f;
    change(f);
    return f;
  };
  // A limit that runs out takes the link down even if it was up before the call, as in the second
  // case. An error reported by the stack does not: the last case ends with the link still
  // connected.
  const Case cases[] = {
      {"connect hangs", with([](auto& f) { f.connect_hangs = true; }), false, std::string(kConnectTimedOut), false},
      {"discovery hangs", with([](auto& f) { f.discovery_hangs = true; }), true, std::string(kDiscoveryStalled),
       false},
      {"connect refused", with([](auto& f) { f.connect_error = "refused"; }), false, "connect: refused", false},
      {"discovery fails", with([](auto& f) { f.discovery_error = "no services"; }), true,
       "discover_services: no services", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own peripheral, dev-1 to dev-4, so a link or fault left by one case
    // cannot affect the next.
    const std::string id = "dev-" + std::to_string(++n);
    auto control = add_secure(id);
    if (c.connected_first) {
      ASSERT_TRUE(connect(id));
    }
    // Set only after the first connect, which has to succeed without faults in the cases that
    // start with the link up.
    control->set_faults(c.faults);

    const auto start = Clock::now();
    auto p = connect(id);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.error);
    // The limits in kShort add up to about 100 ms; the wide margin only has to tell a limit that
    // worked from a hang.
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_EQ(connected(id), c.connected_after);
  }
}

// A stream the test scripts: queued notifications first, then either the end
// or, with `flood`, a notification of another characteristic every few ms.
class ScriptedStream final : public pble::NotificationStream {
 public:
  struct State {
    std::deque<pble::Notification> queued;
    bool flood = false;
  };
  explicit ScriptedStream(State s) : state_(std::make_shared<State>(std::move(s))) {}

  asio::awaitable<std::optional<pble::Notification>> next() override { return take(state_); }
  asio::awaitable<Result<std::optional<pble::Notification>>> next_for(std::chrono::steady_clock::duration limit) override {
    // The limit covers one take, so a caller that loops over next_for has to shrink the limit
    // itself to keep an overall deadline.
    return platform::runtime::with_timeout(take(state_), limit);
  }

 private:
  // Static and given the shared_ptr by value, so the coroutine keeps the state alive by itself and
  // does not depend on the stream object.
  static asio::awaitable<std::optional<pble::Notification>> take(std::shared_ptr<State> s) {
    if (!s->queued.empty()) {
      auto n = std::move(s->queued.front());
      s->queued.pop_front();
      co_return n;
    }
    // An empty queue without flood means the end of the stream, which is told by nullopt and not
    // by an error.
    if (!s->flood) co_return std::nullopt;
    // Well below the 60 ms limit of the flood case, so a limit that restarted with each
    // notification would not run out.
    co_await platform::runtime::sleep_for(3ms);
    co_return pble::Notification{std::string(gatt::kEvent), {0x01}};
  }
  std::shared_ptr<State> state_;
};

TEST_F(LinkTest, WaitForNotifyTakesTheFirstNotificationOfItsCharacteristic) {
  const std::string auth(gatt::kAuth);
  const std::string event(gatt::kEvent);
  struct Case {
    const char* name;
    ScriptedStream::State script;
    Duration timeout;
    Result<Bytes> expected;
  };
  // In the first case {1} belongs to another characteristic and is dropped, {2} is returned and
  // {3} is not needed. With a zero limit even a matching notification that is already queued gives
  // the timeout message.
  const Case cases[] = {
      {"others are dropped", {{{event, {1}}, {auth, {2}}, {auth, {3}}}}, 1s, Bytes{2}},
      {"zero limit reads nothing", {{{auth, {2}}}}, 0ms, fail(notify_timeout_message(auth))},
      {"stream ends", {{{event, {1}}}}, 1s, fail(std::string(kStreamClosed))},
      // The deadline covers the whole wait, not each notification.
      {"flood of others", {{}, true}, 60ms, fail(notify_timeout_message(auth))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.script);
    const auto start = Clock::now();
    EXPECT_EQ(run(wait_for_notify(stream, c.timeout, auth)), c.expected);
    EXPECT_LT(ms_since(start), 2000);
  }
  EXPECT_EQ(notify_timeout_message(auth), "timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09");
}

TEST_F(LinkTest, ReadsDeviceInfoOfTheConnectedController) {
  devsim::SecureControllerOptions o;
  o.model = "Torvi";
  o.serial = "ZV-4711";
  o.fw_ver = "3.2.0";
  o.auth_model = 4;
  auto bent = std::make_shared<BentController>(std::make_shared<devsim::SecureController>(o));
  central.add_peripheral("dev-1", bent);
  auto p = connect("dev-1");
  ASSERT_TRUE(p) << p.error();

  auto info = run(read_device_info(**p));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->model, "Torvi");
  EXPECT_EQ(info->serial, "ZV-4711");
  EXPECT_EQ(info->fw_ver, "3.2.0");
  EXPECT_EQ(info->auth_model, 4);

  bent->fail_reads("ATT error 0x0e");
  // The stack's own text is kept behind a prefix that names the failed step.
  EXPECT_EQ(run(read_device_info(**p)), fail("read DeviceInfo: ATT error 0x0e"));

  bent->hide(pble::Uuid(gatt::kDeviceInfo));
  // The link is still up, so this call only repeats discovery. The peripheral held in p since the
  // first connect then no longer offers the characteristic, and the error names it by its UUID.
  ASSERT_TRUE(connect("dev-1"));  // rediscovered without it
  EXPECT_EQ(run(read_device_info(**p)),
            fail("characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01 not found"));
}

}  // namespace
}  // namespace zelvo::adoption::ble
