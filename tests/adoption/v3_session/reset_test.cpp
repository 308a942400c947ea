/*
 * Runs the device reset against a simulated controller and checks both ends: what the controller
 * received and obeyed, and what the service forgot. The fixture gives one device an enrollment key
 * on both sides, a managed entry and a cache file, so there is something to lose. A test then
 * holds a channel or leaves it out, puts a fault on the link or in the key store, calls reset()
 * and looks at the traces left. Failures up to and including the write must leave them in place,
 * while an unreadable serial or a locked key store does not fail the reset.
 */
#include "adoption/v3_session/reset.hpp"

#include "adoption/v3/messages.hpp"
#include "adoption/v3_session/session.hpp"
#include "adoption_fixture.hpp"
#include "device_service/file_cache.hpp"
#include "platform/runtime/async_mutex.hpp"

#include <gmock/gmock.h>
#include <future>
#include <gtest/gtest.h>

namespace zelvo::adoption::v3_session {
namespace {

using device_service::BleServiceState;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::AdoptionTest;
namespace pble = platform::ble;

// Holds a colon and a slash on purpose: the cache file name must replace both, which turns AB:CD/1
// into AB-CD-1.json.
constexpr const char* kId = "AB:CD/1";

class ResetTest : public AdoptionTest {
 protected:
  void SetUp() override {
    AdoptionTest::SetUp();
    // Filled before add_secure, whose lambda copies it into the controller's enrollment keys; the
    // store gets the same bytes, so both ends agree.
    key.fill(0x42);
    bent = add_secure(kId, testing::secure([&](auto& o) { o.enrollment_keys = {key}; }));
    ASSERT_TRUE(enrollment_store::store_key(serial, key));
    ASSERT_TRUE(service.mark_device_adopted(kId, std::string("Porch")));
    cache = dir.write(std::filesystem::path("ble-file-cache") / "AB-CD-1.json", "{}");
    // Ties the name written by hand to the path the service computes. Without it a test could
    // watch a file the reset never looks at.
    ASSERT_EQ(cache, device_service::file_cache::file_path(dir.path(), kId));
  }

  void hold_channel() { AdoptionTest::hold_channel(kId, key); }

  Status reset(const std::string& id = kId) {
    return run(adoption_reset_device(service, id, dir.path()));
  }

  // Asks the base fixture and the service's own v3_authorized set, so a false answer means that
  // both have let go of the device.
  bool holds_channel() {
    return AdoptionTest::holds_channel(kId) ||
           state([](const BleServiceState& s) { return s.v3_authorized.contains(kId); });
  }

  // Nothing of the device was forgotten.
  void expect_untouched() {
    EXPECT_EQ(stored_key(serial), key);
    EXPECT_TRUE(std::filesystem::exists(cache));
    EXPECT_TRUE(managed(kId));
    // Looks at the controller too: a reset that reported failure must not have been obeyed.
    EXPECT_EQ(controllers[kId]->state().resets, 0u);
  }

  channel::EnrollmentKey key{};
  std::shared_ptr<testing::BentController> bent;
  std::filesystem::path cache;
};

TEST_F(ResetTest, ResetsTheControllerThenForgetsKeyCacheAndManagedEntry) {
  hold_channel();
  // Drops what was logged while the channel was set up, so the log checks see the reset alone.
  log.clear();
  ASSERT_TRUE(reset());

  // One sealed Reset on DeviceMgmt, obeyed: the controller forgot its enrollments.
  const auto sent = writes_on(*bent, ble::gatt::kDeviceMgmt);
  ASSERT_EQ(sent.size(), 1u);
  // The log line below names the same 30 bytes, so what is logged is the length of the sealed
  // frame as written.
  EXPECT_EQ(sent[0].size(), 30u);
  EXPECT_EQ(controllers[kId]->state().resets, 1u);
  EXPECT_FALSE(controllers[kId]->enrolled());

  EXPECT_FALSE(stored_key(serial));
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_FALSE(managed(kId));
  EXPECT_FALSE(holds_channel());
  EXPECT_FALSE(connected(kId));
  EXPECT_FALSE(state([](const BleServiceState& s) { return s.v1_sessions_established.contains(kId); }));
  // The managed entry is gone from the file too.
  auto restarted = start_service();
  // with_ble_state wraps the closure's answer in a Result. The star takes the bool out; the bare
  // Result would only tell whether the state could be reached.
  EXPECT_FALSE(*restarted.with_ble_state([](const BleServiceState& s) { return s.managed_device_ids.contains(kId); }));

  EXPECT_THAT(log.lines(platform::log::Stream::out), Contains("[v3] \u2192 DeviceMgmt::Reset (30 bytes) to AB:CD/1"));
  EXPECT_THAT(log.lines(platform::log::Stream::out), Contains("[reset] cleared the file cache for AB:CD/1"));
  EXPECT_THAT(app->events(), IsEmpty());

  // The channel went with the first reset.
  auto again = reset();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kResetNeedsChannel);
}

// arrange is a plain function pointer, so the lambdas below cannot capture anything. It takes the
// base class because ResetFailureTest is declared only after this struct, and the lambdas cast
// down to it.
struct EarlyFailure {
  const char* name;
  void (*arrange)(ResetTest&);
  std::string id;
  std::string error;
};

// The using declarations make protected members public for the lambdas, which stand outside the
// class. Their downcast holds because a TEST_P body runs in an object of this very class.
class ResetFailureTest : public ResetTest, public ::testing::WithParamInterface<EarlyFailure> {
 public:
  using ResetTest::hold_channel;
  using ResetTest::connect_first;
  using ResetTest::bent;
  using ResetTest::controls;
};

TEST_P(ResetFailureTest, ForgetsNothing) {
  GetParam().arrange(*this);
  auto answer = reset(GetParam().id);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), GetParam().error);
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheWrite, ResetFailureTest,
    ::testing::Values(
        EarlyFailure{"NoChannelHeld", [](ResetTest& t) { static_cast<ResetFailureTest&>(t).connect_first(kId); }, kId,
                     std::string(kResetNeedsChannel)},
        // A leading part of the id is no match.
        EarlyFailure{"UnknownPeripheral", [](ResetTest& t) { static_cast<ResetFailureTest&>(t).hold_channel(); },
                     "AB:CD/", "Device AB:CD/ is not connected."},
        EarlyFailure{"WriteRefused",
                     [](ResetTest& t) {
                       auto& f = static_cast<ResetFailureTest&>(t);
                       f.hold_channel();
                       pble::SimFaults faults;
                       faults.write_error = "ATT error 0x03";
                       f.controls[kId]->set_faults(faults);
                     },
                     kId, "write DeviceMgmt::Reset: ATT error 0x03"},
        EarlyFailure{"NoDeviceMgmt",
                     [](ResetTest& t) {
                       auto& f = static_cast<ResetFailureTest&>(t);
                       // Hidden before the channel is set up, so the characteristic is missing
                       // from the start.
                       f.bent->hide(std::string(ble::gatt::kDeviceMgmt));
                       f.hold_channel();
                     },
                     kId, std::string(kNoDeviceMgmt)}),
    [](const auto& info) { return std::string(info.param.name); });

// A serial that cannot be read, whether the read fails or never completes,
// leaves the key in the store; the reset itself still goes out.
TEST_F(ResetTest, AnUnreadableSerialKeepsTheKeyAndAMissingCacheIsSilent) {
  hold_channel();
  // With the file already gone there is nothing to clear, and the reset must neither fail nor log
  // anything about it.
  std::filesystem::remove(cache);
  bent->fail_reads("read not permitted");
  log.clear();
  ASSERT_TRUE(reset());
  EXPECT_EQ(controllers[kId]->state().resets, 1u);
  EXPECT_EQ(stored_key(serial), key);
  EXPECT_FALSE(managed(kId));
  EXPECT_THAT(log.all(), Not(HasSubstr("enrollment key")));
  EXPECT_THAT(log.all(), Not(HasSubstr("cache")));
}

TEST_F(ResetTest, AHungSerialReadIsGivenUpAndTheResetStillGoesOut) {
  hold_channel();
  pble::SimFaults faults;
  // The read never answers, so this test can end only if the reset puts its own limit on that
  // wait.
  faults.read_hangs = true;
  controls[kId]->set_faults(faults);
  ASSERT_TRUE(reset());
  EXPECT_EQ(controllers[kId]->state().resets, 1u);
  EXPECT_EQ(stored_key(serial), key);
  EXPECT_FALSE(managed(kId));
}

// The Reset takes the next counter in the device's one order of sealed frames:
// while another frame holds that order, the Reset neither seals nor writes.
TEST_F(ResetTest, TheResetWaitsItsTurnInTheDevicesOrderOfSealedFrames) {
  hold_channel();
  auto order = service.secure_write_lock(kId);
  ASSERT_TRUE(order);
  // Takes the device's lock as another sender would and keeps it in turn until the unlock below.
  auto turn = run((*order)->lock());
  auto pending = rt.spawn_future(adoption_reset_device(service, kId, dir.path()));
  // The timeout shows that the reset is still pending, and the empty write list shows that it
  // stopped before its write, not after it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(writes_on(*bent, ble::gatt::kDeviceMgmt).empty());

  turn.unlock();
  ASSERT_TRUE(platform::runtime::testing::wait(std::move(pending)));
  EXPECT_EQ(writes_on(*bent, ble::gatt::kDeviceMgmt).size(), 1u);
  EXPECT_EQ(controllers[kId]->state().resets, 1u);
  EXPECT_FALSE(managed(kId));
}

// A write that does not complete within the secure-write limit fails the reset,
// and the device is not forgotten: nobody knows whether the Reset took.
TEST_F(ResetTest, AWriteThatOutlastsItsLimitFailsAndForgetsNothing) {
  hold_channel();
  pble::SimFaults faults;
  // Two seconds lie far beyond the 300 ms named in the error, so the limit ends the write and not
  // the late response.
  faults.write_response_delay = std::chrono::seconds(2);
  controls[kId]->set_faults(faults);
  auto answer = reset();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "write DeviceMgmt::Reset: timed out after 300 ms");
  // expect_untouched does not fit here: it also demands zero resets, and the controller may have
  // obeyed a write whose response came late.
  EXPECT_EQ(stored_key(serial), key);
  EXPECT_TRUE(std::filesystem::exists(cache));
  EXPECT_TRUE(managed(kId));
  EXPECT_TRUE(AdoptionTest::holds_channel(kId));
}

TEST_F(ResetTest, AKeyThatCannotBeDroppedIsOnlyLogged) {
  hold_channel();
  // Only the removal of the key fails. The reset still succeeds and drops the managed entry, and
  // the key left behind shows up in the log under the serial.
  credentials->fail_remove("keyring locked");
  ASSERT_TRUE(reset());
  EXPECT_THAT(log.lines(), Contains("[reset] could not drop the enrollment key for " + serial +
                                    ": write enrollment store: keyring locked"));
  EXPECT_FALSE(managed(kId));
}

}  // namespace
}  // namespace zelvo::adoption::v3_session
