// The secure unlock against the simulated secure controller.

#include <gtest/gtest.h>

// Fault records are written with designated initializers naming only the fault
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "adoption/framing/frame.hpp"
#include "device_service/unlock.hpp"
#include "link_fixture.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::device_service::test {
namespace {

using platform::log::Stream;

// Runs ensure_v1_unlocked over a simulated link and judges it by what it leaves behind: the
// channel and the marks in the service state, the log lines and the stored key.
class UnlockTest : public LinkTest {
 protected:
  // The link is connected and its services discovered first, as the unlock works on an open link.
  // The unlock's outcome is not returned here, so callers look at held, authorized and the logs.
  void unlock(const DeviceService& s) {
    auto p = peripheral(s);
    run(rt, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await p->connect());
      EXPECT_TRUE(co_await p->discover_services());
      co_await ensure_v1_unlocked(s, p, kId);
    }());
  }

  // Tells whether a channel is held for the device; authorisation is a separate mark and can be
  // cleared while the channel stays.
  bool held(const DeviceService& s) {
    return state(s, [](const BleServiceState& st) { return st.v3_channels.contains(kId); });
  }
  bool authorized(const DeviceService& s) {
    return state(s, [](const BleServiceState& st) { return st.v3_authorized.contains(kId); });
  }
  // False both when no key is stored and when the store cannot be read. It looks under the current
  // serial, so a case that changes the serial looks at another entry.
  bool key_stored() {
    auto key = enrollment_store::get_key(serial);
    return key && key->has_value();
  }
};

TEST_F(UnlockTest, AuthorisesAndHoldsTheChannelThenReusesItWithoutAHandshake) {
  add_secure();
  auto s = start();
  unlock(s);
  EXPECT_TRUE(held(s));
  EXPECT_TRUE(authorized(s));
  EXPECT_TRUE(logs.has(Stream::err, "[connect] Auth v3: sec-1 authorized, data plane sealed"));

  // A second unlock on the same link finds the channel: no exchange, no line.
  (void)s.with_ble_state([](BleServiceState& st) { st.v3_authorized.clear(); });
  // Only the authorisation mark was cleared, so the channel is still held. An unchanged write
  // count then proves that the mark was set again without talking to the controller.
  const auto writes = bent->writes().size();
  logs.clear();
  // Called directly rather than through unlock, which would connect and discover once more.
  run(rt, ensure_v1_unlocked(s, peripheral(s), kId));
  EXPECT_TRUE(authorized(s));
  EXPECT_EQ(bent->writes().size(), writes);
  EXPECT_TRUE(logs.lines(Stream::err).empty());
}

// Every failure leaves the device without channel, authorisation and session
// mark, says why on one line, and keeps the stored key.
TEST_F(UnlockTest, FailuresClearTheMarksAndKeepTheKey) {
  const auto small_order_key =
      platform::encoding::hex_decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800").value();
  // A case names only what differs: fields left out keep their defaults, so a key is stored
  // beforehand and expected to survive. A null arrange leaves the controller's behaviour as its
  // options set it.
  struct Case {
    std::string name;
    devsim::SecureControllerOptions options;
    bool store_key = true;
    std::function<void(devsim::SecureController&, BentController&)> arrange;
    std::string reason;
    bool key_kept = true;
  };
  devsim::SecureControllerOptions gen2, gen4, empty_serial, other_key;
  gen2.auth_model = 2;
  gen4.auth_model = 4;
  empty_serial.serial = "";
  // The controller is enrolled with a key of its own choosing here, so the proof made with the
  // stored key is not recognised; the stored key must remain all the same.
  other_key.enrollment_keys = {test_key(0x17)};
  const std::vector<Case> cases = {
      {"generation 2", gen2, true, nullptr,
       "FIRMWARE_UPDATE_REQUIRED: This device is running older firmware that this version of the app can no longer "
       "pair with. Update the device firmware, then try again."},
      {"generation 4", gen4, true, nullptr,
       "APP_UPDATE_REQUIRED: This device needs a newer version of Zelvo Control Voduro (it speaks pairing generation "
       "4; this app supports up to 3). Update the app, then try again."},
      {"no key stored", {}, false, nullptr, std::string(kNoEnrollmentKey), false},
      {"empty serial", empty_serial, false, nullptr,
       "keychain read failed: cannot store an enrollment key without a device serial", false},
      {"busy", {}, true,
       [](devsim::SecureController& c, BentController&) { c.set_faults({.channel_open_result = 17}); },
       "ChannelOpen rejected: Busy"},
      {"silent auth", {}, true,
       [](devsim::SecureController& c, BentController&) { c.set_faults({.silent_auth = true}); },
       "Auth reply: timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09"},
      {"degenerate key", {}, true,
       [small_order_key](devsim::SecureController&, BentController& b) {
         // Replaces the key in the controller's reply on its way to the service. The frame is
         // decoded, the value under tag 0xA1 swapped, and the frame encoded again so that it still
         // parses; notifications from other characteristics pass unchanged.
         b.set_bend([small_order_key](BentController::Notification n) {
           if (n.uuid == devsim::secure_gatt::secure_channel) {
             auto frame = adoption::framing::decode_frame(n.value).value();
             for (auto& t : frame.tlvs) {
               if (t.tag == 0xA1) t.value = small_order_key;
             }
             n.value = adoption::framing::encode_frame(frame.op, frame.tlvs);
           }
           // The hook returns a list, and here it holds the one notification, altered or not.
           return std::vector<BentController::Notification>{n};
         });
       },
       "device returned a degenerate handshake key \u2014 refusing to continue"},
      // The refusal comes from whatever answered: a spoofing peripheral must not
      // erase the real controller's key.
      {"proof not recognised", other_key, true, nullptr, std::string(kNoLongerRecognised)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The serial ends in the case's index, so "no key stored", the third case, uses ZV-unlock-2.
    // Keys kept by earlier cases are under other serials and cannot turn up in this one.
    serial = "ZV-unlock-" + std::to_string(&c - cases.data());
    // A new radio per case, so the controller and faults of the previous one do not carry over.
    use_radio(std::make_shared<ble::SimCentral>(
        ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}));
    add_secure(c.options, c.store_key);
    // Faults go in after the controller exists and before the unlock starts its exchange.
    if (c.arrange) c.arrange(*controller, *bent);
    auto s = start();
    (void)s.with_ble_state([](BleServiceState& st) {
      // Both marks are planted beforehand. Without that, finding them absent afterwards would not
      // show that the failure removed them.
      st.v1_sessions_established.insert(kId);
      st.v3_authorized.insert(kId);
    });
    // Lines from starting the service are dropped, so the reason found below was written by this
    // unlock.
    logs.clear();
    unlock(s);
    EXPECT_FALSE(held(s));
    EXPECT_FALSE(authorized(s));
    EXPECT_FALSE(state(s, [](const BleServiceState& st) { return st.v1_sessions_established.contains(kId); }));
    EXPECT_TRUE(logs.has(Stream::err, "[connect] Auth v3: sec-1 not authorized \u2014 " + c.reason))
        << ::testing::PrintToString(logs.lines(Stream::err));
    // The case with an empty serial is left out here, so its key_kept value is not compared.
    if (!c.options.serial.empty()) {
      EXPECT_EQ(key_stored(), c.key_kept);
    }
  }
}

// A DeviceInfo read that fails, or never completes (bounded by its limit), is
// reported twice and leaves no channel.
TEST_F(UnlockTest, AFailedOrHungDeviceInfoReadIsReportedTwice) {
  struct Case {
    const char* name;
    bool hangs;
    std::string error;
  };
  // The 150 ms in the second text is the device_info_read limit set below; the two have to change
  // together.
  const Case cases[] = {{"fails", false, "read DeviceInfo: ATT error 0x0e"},
                        {"hangs", true, "read DeviceInfo: timed out after 150 ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_radio(std::make_shared<ble::SimCentral>(
        ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}));
    add_secure();
    auto limits = short_limits();
    limits.device_info_read = std::chrono::milliseconds(150);
    auto s = start(limits);
    logs.clear();
    // The two failures enter at different places: the hang is a fault of the simulated peripheral,
    // the error comes from the wrapper around the controller.
    if (c.hangs) {
      control->set_faults({.read_hangs = true});
    } else {
      bent->fail_reads("ATT error 0x0e");
    }
    unlock(s);
    EXPECT_FALSE(held(s));
    // The first line reports the read itself, the second the refused authorisation. Both carry the
    // same error text, the second after "could not read DeviceInfo: ".
    EXPECT_TRUE(logs.has(Stream::err, "[connect] Auth v3: DeviceInfo read failed for sec-1: " + c.error));
    EXPECT_TRUE(logs.has(Stream::err, "[connect] Auth v3: sec-1 not authorized \u2014 could not read DeviceInfo: " +
                                          c.error));
  }
}

TEST_F(UnlockTest, ChannelLookupTellsAbsenceFromAnUnusableState) {
  // No controller is added, since the lookup reads only the service state.
  auto s = start();
  auto channel = [] {
    // Built from empty values: the channel is never used to seal anything here, only its presence
    // counts.
    return std::make_shared<LockedSecureChannel>(adoption::channel::SecureChannel({}, {}, {}, {}, false));
  };
  (void)s.with_ble_state([&](BleServiceState& st) {
    // Inserted as b, then a, while the log line below lists a before b, so its order does not
    // follow insertion.
    st.v3_channels["b"] = channel();
    st.v3_channels["a"] = channel();
  });
  auto none = v3_channel(s, "c");
  ASSERT_TRUE(none);
  // A missing channel is a successful lookup holding a null pointer, so callers must check the
  // result first and the pointer second.
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(logs.has(Stream::err, R"([v1] no Auth v3 channel for c; channels held for ["a", "b"])"));
  auto found = v3_channel(s, "a");
  ASSERT_TRUE(found);
  EXPECT_NE(*found, nullptr);

  // Once the state is unusable the lookup fails: callers must not take that for
  // "no channel" and send in the clear.
  EXPECT_ANY_THROW((void)s.with_ble_state([](BleServiceState&) -> int { throw std::runtime_error("boom"); }));
  // Channel a was stored and found a moment ago, yet the lookup now returns an error instead of
  // the channel or a null pointer.
  EXPECT_EQ(v3_channel(s, "a"), fail(std::string(kStateUnavailable)));
  EXPECT_TRUE(logs.has(Stream::err, "[v1] channel lookup for a failed: BLE service state is unavailable"));
}

}  // namespace
}  // namespace zelvo::device_service::test
