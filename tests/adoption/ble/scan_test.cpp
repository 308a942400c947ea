/*
 * Tests the scan window that collects candidates and its sharing of the adapter with a scan the
 * user may have running. A recording adapter sits between the code under test and the simulated
 * central, notes starts and stops in order, and can fail a chosen step. The user's scan is
 * modelled by a flag, which a hook can raise in the middle of a window. Together the call list,
 * the resume count and the captured log lines show what the scan did, including calls that failed
 * or were left out.
 */
#include "adoption/ble/scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "adoption/ble/gatt.hpp"
#include "adoption/ble/link.hpp"
#include "devsim/legacy_controller.hpp"
#include "devsim/secure_controller.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime_test_support.hpp"

namespace zelvo::adoption::ble {
namespace {

namespace pble = platform::ble;
using namespace std::chrono_literals;
using platform::runtime::testing::RuntimeTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Forwards to the simulated adapter, records what reaches it and fails on request.
class RecordingAdapter final : public pble::Adapter {
 public:
  explicit RecordingAdapter(std::shared_ptr<pble::Adapter> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Status> start_scan(pble::ScanFilter filter) override {
    // Keeps the last two characters of the 36-character service UUID, so a filter on the service
    // ending in 0b00 is recorded as start:00. Only the first service of a filter is looked at.
    record(filter.services.empty() ? "start:all" : "start:" + filter.services.front().substr(34));
    // Comes after the recording, so a start that fails on request still shows up in calls().
    if (auto e = error_of(start_error_)) co_return fail(*e);
    co_return co_await inner_->start_scan(std::move(filter));
  }
  asio::awaitable<Status> stop_scan() override {
    record("stop");
    if (auto e = error_of(stop_error_)) co_return fail(*e);
    co_return co_await inner_->stop_scan();
  }
  // Not recorded: the call lists in the tests cover starts and stops only.
  asio::awaitable<Result<std::vector<std::shared_ptr<pble::Peripheral>>>> peripherals() override {
    if (auto e = error_of(list_error_)) co_return fail(*e);
    co_return co_await inner_->peripherals();
  }

  // Once set, an error stays for the life of the adapter, so a case that needs a working one makes
  // a new adapter.
  void fail_start(std::string e) { set(start_error_, std::move(e)); }
  void fail_stop(std::string e) { set(stop_error_, std::move(e)); }
  void fail_list(std::string e) { set(list_error_, std::move(e)); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Runs between the window's start and its stop.
  std::function<void()> on_start;

 private:
  void record(std::string call) {
    // Taken out under the lock but called after it is released, so a hook may use the locking
    // methods of this class without a deadlock.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      // The exchange empties on_start, so the hook runs once. Without it the start that resumes
      // the user's scan would fire it again.
      if (calls_.back() != "stop") hook = std::exchange(on_start, nullptr);
    }
    if (hook) hook();
  }
  // Returns a copy, so the lock is already released when the caller goes on to co_await the inner
  // adapter.
  std::optional<std::string> error_of(const std::optional<std::string>& e) const {
    std::lock_guard lock(mutex_);
    return e;
  }
  void set(std::optional<std::string>& slot, std::string e) {
    std::lock_guard lock(mutex_);
    slot = std::move(e);
  }

  std::shared_ptr<pble::Adapter> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> start_error_, stop_error_, list_error_;
};

// The user's scan as a flag, resumed as the device service resumes it.
class FlagSharing final : public ScanSharing {
 public:
  bool user_scan_running() const override { return running; }
  asio::awaitable<Status> resume_user_scan(std::shared_ptr<pble::Adapter> adapter) override {
    ++resumes;
    // The empty filter is what makes a resumed scan appear as start:all in the recorded calls.
    co_return co_await adapter->start_scan({});
  }
  std::atomic<bool> running = false;
  std::atomic<int> resumes = 0;
};

// Neither name nor signal strength, no advertised service.
class AnonymousModel final : public pble::SimPeripheralModel {
 public:
  pble::PeripheralProperties advertisement() const override { return {}; }
  std::vector<pble::Service> services() const override { return {}; }
  Status on_write(const pble::Uuid&, ByteView, pble::WriteType) override { return {}; }
};

// Collects the lines written to the error stream while it is in scope. The sink is shared by the
// whole process and holds a pointer to this object, so the destructor must take it out again, and
// two of these should not be alive at once.
class LogLines {
 public:
  LogLines() {
    platform::log::set_sink([this](platform::log::Stream s, std::string_view line) {
      std::lock_guard lock(mutex_);
      // Lines for other streams are dropped and do not appear in the expected lists.
      if (s == platform::log::Stream::err) lines_.emplace_back(line);
    });
  }
  ~LogLines() { platform::log::set_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ScanTest : public RuntimeTest {
 protected:
  void SetUp() override {
    // Has to go first, since the next line already runs a task on the runtime.
    RuntimeTest::SetUp();
    adapter = std::make_shared<RecordingAdapter>(run(central.adapters()).value().front());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::runtime::testing::run(rt, std::move(task));
  }

  pble::SimCentral central{{.has_adapter = true, .timing = pble::SimLinkTiming::instant()}};
  std::shared_ptr<RecordingAdapter> adapter;
};

// Starts with three kinds of peripheral: one of the older service, one that advertises nothing,
// and one of the secure service. The filter limits what the window discovers, not what is
// returned, so peripherals known from earlier scans are candidates too.
TEST_F(ScanTest, EveryPeripheralTheAdapterKnowsIsACandidate) {
  devsim::LegacyControllerOptions legacy;
  legacy.name = "OLD-PROP";
  legacy.rssi = -70;
  central.add_peripheral("legacy-1", std::make_shared<devsim::LegacyController>(legacy));
  central.add_peripheral("anon-1", std::make_shared<AnonymousModel>());
  // An earlier unfiltered scan saw them; the filtered window would not have.
  ASSERT_TRUE(run(adapter->start_scan({})));
  ASSERT_TRUE(run(adapter->stop_scan()));
  devsim::SecureControllerOptions secure;
  secure.name = "ZELVO-PORCH";
  secure.rssi = -48;
  // Added after the unfiltered scan has stopped, so only the window under test can have found it.
  central.add_peripheral("sec-1", std::make_shared<devsim::SecureController>(secure));

  LogLines log;
  auto found = run(scan_for_zelvo(adapter, 0));
  ASSERT_TRUE(found) << found.error();
  // The ordered variant keeps the insertion order, so the dump also pins the order of the keys. A
  // missing name or signal strength must appear as null instead of being left out.
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (const auto& c : *found) json.push_back(to_json(c));
  EXPECT_EQ(json.dump(), R"([{"peripheral_id":"legacy-1","name":"OLD-PROP","rssi":-70},)"
                         R"({"peripheral_id":"anon-1","name":null,"rssi":null},)"
                         R"({"peripheral_id":"sec-1","name":"ZELVO-PORCH","rssi":-48}])");
  // The first two calls are the test's own scan; the last two are the filtered window.
  EXPECT_THAT(adapter->calls(), ElementsAre("start:all", "stop", "start:00", "stop"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[scan] starting BLE scan (filter=Zelvo svc 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00, timeout=0s)",
                  "[scan] start_scan ok, waiting 0s for advertisements", "[scan] stop_scan ok, enumerating peripherals",
                  "[scan] adapter reports 3 peripheral(s) total",
                  "[scan]   peripheral id=legacy-1 name=Some(\"OLD-PROP\") rssi=Some(-70) services=1 "
                  "zelvo_svc_advertised=false",
                  "[scan]   peripheral id=anon-1 name=None rssi=None services=0 zelvo_svc_advertised=false",
                  "[scan]   peripheral id=sec-1 name=Some(\"ZELVO-PORCH\") rssi=Some(-48) services=1 "
                  "zelvo_svc_advertised=true",
                  "[scan] returning 3 candidate(s)"));
}

// Finding nothing is a success with an empty list, not an error, and the log still reports both
// counts.
TEST_F(ScanTest, AnAdapterThatKnowsNothingGivesAnEmptyList) {
  LogLines log;
  auto found = run(scan_for_zelvo(adapter, 0));
  ASSERT_TRUE(found) << found.error();
  EXPECT_THAT(*found, IsEmpty());
  EXPECT_THAT(log.lines(), ::testing::Contains("[scan] adapter reports 0 peripheral(s) total"));
  EXPECT_THAT(log.lines(), ::testing::Contains("[scan] returning 0 candidate(s)"));
}

TEST_F(ScanTest, StackFailuresAreNamedByTheirStep) {
  struct Case {
    const char* name;
    std::function<void(RecordingAdapter&)> arrange;
    std::string error;
    std::string logged;
    std::vector<std::string> calls;
  };
  // The calls show how far each case got: after a failed start there is no stop, and the list is
  // asked for only once the stop has succeeded.
  const Case cases[] = {
      {"start",
       [](auto& a) { a.fail_start("radio off"); },
       "start_scan: radio off",
       "[scan] start_scan ERR: radio off",
       {"start:00"}},
      {"stop",
       [](auto& a) { a.fail_stop("busy"); },
       "stop_scan: busy",
       "[scan] stop_scan ERR: busy",
       {"start:00", "stop"}},
      {"list",
       [](auto& a) { a.fail_list("gone"); },
       "peripherals: gone",
       "[scan] peripherals() ERR: gone",
       {"start:00", "stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper starts with no calls and no errors set, although the cases share one central.
    auto fresh = std::make_shared<RecordingAdapter>(run(central.adapters()).value().front());
    c.arrange(*fresh);
    LogLines log;
    auto found = run(scan_for_zelvo(fresh, 0));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error);
    // The failure must be the last thing logged, so no line about a later step may follow it.
    EXPECT_EQ(log.lines().back(), c.logged);
    EXPECT_EQ(fresh->calls(), c.calls);
  }
}

TEST_F(ScanTest, TheFilteredWindowLeavesTheUsersScanRunning) {
  struct Case {
    const char* name;
    bool running_before;
    bool started_during_window;
    std::vector<std::string> calls;
    int resumes;
  };
  // In the third case the flag is false when the window opens, so the filtered scan starts. The
  // hook raises the flag during that start, the stop then ends both scans, and the scan is started
  // again without a filter, which gives one resume.
  const Case cases[] = {
      {"no user scan", false, false, {"start:00", "stop"}, 0},
      // The user's unfiltered scan already sees the secure controllers: kept as it is.
      {"user scan running", true, false, {}, 0},
      // The window's stop ended the scan the user started meanwhile.
      {"user scan started during the window", false, true, {"start:00", "stop", "start:all"}, 1},
  };
  // Takes the log lines of these runs; nothing is checked in them.
  LogLines quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<RecordingAdapter>(run(central.adapters()).value().front());
    auto sharing = std::make_shared<FlagSharing>();
    sharing->running = c.running_before;
    // Captures the shared_ptr by value and is installed before the scan, since it fires inside the
    // first recorded start.
    if (c.started_during_window) fresh->on_start = [sharing] { sharing->running = true; };
    auto found = run(scan_for_zelvo(fresh, 0, sharing));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(fresh->calls(), c.calls);
    EXPECT_EQ(sharing->resumes, c.resumes);
  }
}

TEST_F(ScanTest, OpenLinkKeepsTheUsersScanAndTellsWhoOwnsTheLink) {
  central.add_peripheral("sec-1", std::make_shared<devsim::SecureController>());
  auto sharing = std::make_shared<FlagSharing>();
  sharing->running = true;
  // The flag alone starts nothing. The adapter needs a real unfiltered scan as well, or the check
  // at the end would have nothing to observe.
  ASSERT_TRUE(run(adapter->start_scan({})));  // the user's scan

  auto first = run(open_link(adapter, "sec-1", {.scan_window = 1ms}, sharing));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->opened);
  // The link from the first call is still up, so this call succeeds without owning it.
  auto second = run(open_link(adapter, "sec-1", {.scan_window = 1ms}, sharing));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->opened);  // up already: not this call's to take down

  // Neither window touched the scan: a controller coming into range now is seen.
  EXPECT_THAT(adapter->calls(), ElementsAre("start:all"));
  // The secure filter would not let this peripheral through, and it appears only now. That it is
  // listed proves the user's unfiltered scan is still running.
  central.add_peripheral("legacy-1", std::make_shared<devsim::LegacyController>());
  auto listed = run(adapter->peripherals()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.back()->id(), "legacy-1");
}

}  // namespace
}  // namespace zelvo::adoption::ble
