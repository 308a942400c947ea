#include "adoption/v3_session/reset.hpp"

#include "adoption/v3/messages.hpp"
#include "adoption/v3_session/session.hpp"
#include "adoption_fixture.hpp"
#include "device_service/file_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo::adoption::v3_session {
namespace {

using device_service::BleServiceState;
using device_service::LockedSecureChannel;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::AdoptionTest;
namespace pble = platform::ble;

constexpr const char* kId = "AB:CD/1";

class ResetTest : public AdoptionTest {
 protected:
  void SetUp() override {
    AdoptionTest::SetUp();
    key.fill(0x42);
    bent = add_secure(kId, testing::secure([&](auto& o) { o.enrollment_keys = {key}; }));
    ASSERT_TRUE(enrollment_store::store_key(serial, key));
    ASSERT_TRUE(service.mark_device_adopted(kId, std::string("Porch")));
    cache = dir.write(std::filesystem::path("ble-file-cache") / "AB-CD-1.json", "{}");
    ASSERT_EQ(cache, device_service::file_cache::file_path(dir.path(), kId));
  }

  // What the device service holds once it has unlocked the device: the link
  // and a proven channel.
  void hold_channel() {
    connect_first(kId);
    auto p = peripheral(kId);
    auto stream = run(p->notifications()).value();
    auto opened = run(open_channel(*p, *stream, {.reply = std::chrono::milliseconds(300)}));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(run(subscribe_auth(*p)));
    ASSERT_EQ(run(prove(*p, *stream, *opened, key, {.reply = std::chrono::milliseconds(300)})),
              v3::ProveOutcome::Authorized);
    auto held = std::make_shared<LockedSecureChannel>(std::move(*opened));
    ASSERT_TRUE(service.with_ble_state([&](BleServiceState& s) {
      s.v3_channels[kId] = held;
      s.v3_authorized.insert(kId);
      s.v1_sessions_established.insert(kId);
    }));
  }

  Status reset(const std::string& id = kId) {
    return run(adoption_reset_device(service, id, dir.path()));
  }

  bool holds_channel() {
    return state([](const BleServiceState& s) { return s.v3_channels.contains(kId) || s.v3_authorized.contains(kId); });
  }

  // Nothing of the device was forgotten.
  void expect_untouched() {
    EXPECT_EQ(stored_key(serial), key);
    EXPECT_TRUE(std::filesystem::exists(cache));
    EXPECT_TRUE(managed(kId));
    EXPECT_EQ(controllers[kId]->state().resets, 0u);
  }

  channel::EnrollmentKey key{};
  std::shared_ptr<testing::BentController> bent;
  std::filesystem::path cache;
};

TEST_F(ResetTest, ResetsTheControllerThenForgetsKeyCacheAndManagedEntry) {
  hold_channel();
  log.clear();
  ASSERT_TRUE(reset());

  // One sealed Reset on DeviceMgmt, obeyed: the controller forgot its enrollments.
  const auto sent = writes_on(*bent, ble::gatt::kDeviceMgmt);
  ASSERT_EQ(sent.size(), 1u);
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
  EXPECT_FALSE(*restarted.with_ble_state([](const BleServiceState& s) { return s.managed_device_ids.contains(kId); }));

  EXPECT_THAT(log.lines(platform::log::Stream::out), Contains("[v3] \u2192 DeviceMgmt::Reset (30 bytes) to AB:CD/1"));
  EXPECT_THAT(log.lines(platform::log::Stream::out), Contains("[reset] cleared the file cache for AB:CD/1"));
  EXPECT_THAT(app->events(), IsEmpty());

  // The channel went with the first reset.
  auto again = reset();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kResetNeedsChannel);
}

struct EarlyFailure {
  const char* name;
  void (*arrange)(ResetTest&);
  std::string id;
  std::string error;
};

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
                       f.bent->hide(std::string(ble::gatt::kDeviceMgmt));
                       f.hold_channel();
                     },
                     kId, std::string(kNoDeviceMgmt)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResetTest, AnUnreadableSerialKeepsTheKeyAndAMissingCacheIsSilent) {
  hold_channel();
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

TEST_F(ResetTest, AKeyThatCannotBeDroppedIsOnlyLogged) {
  hold_channel();
  credentials->fail_remove("keyring locked");
  ASSERT_TRUE(reset());
  EXPECT_THAT(log.lines(), Contains("[reset] could not drop the enrollment key for " + serial +
                                    ": write enrollment store: keyring locked"));
  EXPECT_FALSE(managed(kId));
}

}  // namespace
}  // namespace zelvo::adoption::v3_session
