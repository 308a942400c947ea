/*
 * Drives the client side of the v3 session against a simulated secure controller: handshake, Auth
 * subscription, enrollment and key proof. link() connects and opens the notification stream,
 * open() runs the handshake on it, and ready() adds the Auth subscription through which the
 * replies to enroll and prove arrive. The SecureChannel carries a send and a receive counter that
 * move with the exchanges, so their order decides which numbers a test expects. BentController
 * sits between the controller and the client, where a test can drop, alter, repeat or insert
 * notifications with set_bend.
 */
#include "adoption/v3_session/session.hpp"

#include "adoption/ble/bent_controller.hpp"
#include "adoption/ble/gatt.hpp"
#include "adoption/ble/link.hpp"
#include "adoption/framing/frame.hpp"
#include "adoption/framing/tags.hpp"
#include "devsim/secure_controller.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/runtime/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace zelvo::adoption::v3_session {
namespace {

namespace pble = zelvo::platform::ble;
namespace abl = zelvo::adoption::ble;
using namespace std::chrono_literals;
using channel::ChannelError;
using channel::SecureChannel;
using platform::runtime::testing::RuntimeTest;
using testing::BentController;
using Notification = pble::Notification;

// Kept short because the timeout cases wait it out in full.
constexpr Limits kReply{.reply = 200ms};
const pble::Uuid kAuth(abl::gatt::kAuth);
const pble::Uuid kSecureChannel(abl::gatt::kSecureChannel);

// Reads the first four bytes of a sealed frame as a big-endian number, so 00 00 00 02 gives 2. The
// counter stands there in the clear and needs no key. at() throws on a shorter frame instead of
// reading past its end.
std::uint32_t counter_of(const Bytes& sealed) {
  return std::uint32_t(sealed.at(0)) << 24 | std::uint32_t(sealed.at(1)) << 16 | std::uint32_t(sealed.at(2)) << 8 |
         sealed.at(3);
}

// The ChannelOpen reply with the controller's public key replaced.
Bytes with_server_key(const Bytes& reply, const Bytes& key) {
  // Decoding and encoding again keeps the frame well formed, so the handshake turns down the key
  // itself and not a broken frame around it.
  auto frame = framing::decode_frame(reply).value();
  for (auto& tlv : frame.tlvs) {
    if (tlv.tag == framing::tags::kDevicePublicKey) tlv.value = key;
  }
  return framing::encode_frame(frame.op, frame.tlvs);
}

class SessionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    controller = std::make_shared<devsim::SecureController>();
    // The controller is held twice: wrapped in bent for the radio, and directly so that tests can
    // set its pairing mode and ask whether it is enrolled.
    bent = std::make_shared<BentController>(controller);
    control = central.add_peripheral("dev-1", bent);
  }

  // Connects and opens the stream before any step, as callers do; Event is
  // subscribed too, so that its notifications share the stream.
  void link() {
    auto adapter = run(central.adapters()).value().front();
    auto p = run(abl::connect_and_discover(adapter, "dev-1", {.scan_window = 1ms}));
    // A failed ASSERT leaves link() only, not the test that called it.
    ASSERT_TRUE(p) << p.error();
    peripheral = *p;
    ASSERT_TRUE(run(peripheral->subscribe(abl::require_char(*peripheral, abl::gatt::kEvent).value())));
    // Assigning ends the stream of an earlier link(), so a test that links repeatedly reads from a
    // fresh one.
    stream = run(peripheral->notifications()).value();
  }

  Result<SecureChannel> open() { return run(open_channel(*peripheral, *stream, kReply)); }

  // A link with a channel and the Auth subscription.
  SecureChannel ready() {
    link();
    auto ch = open();
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a channel.
    EXPECT_TRUE(ch) << ch.error();
    EXPECT_TRUE(run(subscribe_auth(*peripheral)));
    return std::move(*ch);
  }

  // Takes the channel by reference because the exchange moves its counters; the caller's next
  // frame has to carry on from there.
  Result<v3::EnrollReply> enroll_on(SecureChannel& ch) { return run(enroll(*peripheral, *stream, ch, kReply)); }
  Result<v3::ProveOutcome> prove_on(SecureChannel& ch, const channel::EnrollmentKey& key) {
    return run(prove(*peripheral, *stream, ch, key, kReply));
  }

  // Leaves out the handshake, which goes to another characteristic, so entry i is the i-th sealed
  // frame that reached the controller.
  std::vector<Bytes> auth_writes() const {
    std::vector<Bytes> out;
    for (auto& w : bent->writes()) {
      if (w.uuid == kAuth) out.push_back(w.value);
    }
    return out;
  }

  // Blocks the test until the coroutine has finished on the fixture's runtime, then hands back its
  // result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::runtime::testing::run(rt, std::move(task));
  }

  // Instant timing adds no link delay, so a reply that misses the 200 ms was withheld and not
  // merely slow.
  pble::SimCentral central{{.has_adapter = true, .timing = pble::SimLinkTiming::instant()}};
  std::shared_ptr<devsim::SecureController> controller;
  std::shared_ptr<BentController> bent;
  std::shared_ptr<pble::SimPeripheralControl> control;
  std::shared_ptr<pble::Peripheral> peripheral;
  std::unique_ptr<pble::NotificationStream> stream;
};

TEST_F(SessionTest, EnrollsThenProvesTheIssuedKey) {
  auto ch = ready();
  ASSERT_TRUE(ch.pairable());

  auto enrolled = enroll_on(ch);
  ASSERT_TRUE(enrolled) << enrolled.error();
  ASSERT_TRUE(std::holds_alternative<v3::Enrolled>(*enrolled));
  const auto key = std::get<v3::Enrolled>(*enrolled).enrollment_key;
  EXPECT_TRUE(controller->enrolled());

  EXPECT_EQ(prove_on(ch, key), v3::ProveOutcome::Authorized);
  channel::EnrollmentKey stranger = key;
  // One flipped bit gives a key the controller never issued. The refusal is a regular outcome, and
  // its exchange uses a counter in both directions like any other.
  stranger[0] ^= 0x01;
  EXPECT_EQ(prove_on(ch, stranger), v3::ProveOutcome::NeedsEnrollment);

  // The handshake went in plaintext; every Auth request sealed, counting from 0.
  const auto writes = bent->writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front().uuid, kSecureChannel);
  // Encoding the channel's public key again must give the very bytes written, which ties the
  // channel to the handshake that was sent.
  EXPECT_EQ(writes.front().value, v3::encode_channel_open(ch.client_pub()));
  const auto sealed = auth_writes();
  ASSERT_EQ(sealed.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(counter_of(sealed[i]), i);
  // Enrollment took counter 0 and the two proofs 1 and 2, so 3 is next. Three replies came back,
  // which leaves the receive side at 3 as well.
  EXPECT_EQ(ch.tx_counter(), 3u);
  EXPECT_EQ(ch.rx_next(), 3u);
}

TEST_F(SessionTest, EnrollOutsidePairingModeIsAnOutcomeNotAFailure) {
  controller->set_pairing_mode(false);
  auto ch = ready();
  auto reply = enroll_on(ch);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(std::holds_alternative<v3::NotInPairingMode>(*reply));
}

TEST_F(SessionTest, HandshakeFailures) {
  // The case that uses these bytes asks parse_channel_open for the expected error, so it checks
  // that the parser's text comes through unchanged, whatever its wording.
  const Bytes garbage{0x01, 0x81};
  struct Case {
    const char* name;
    std::function<void(BentController&, pble::SimPeripheralControl&)> arrange;
    std::string error;
  };
  // Builds an arrange step that rewrites notifications on SecureChannel and passes others through.
  // change is captured by value because the bend runs long after this lambda has returned.
  auto replace_reply = [](std::function<Bytes(Bytes)> change) {
    return [change](BentController& b, pble::SimPeripheralControl&) {
      b.set_bend([change](Notification n) {
        if (n.uuid == kSecureChannel) n.value = change(std::move(n.value));
        return std::vector<Notification>{std::move(n)};
      });
    };
  };
  const Case cases[] = {
      {"no reply within the limit",
       [](BentController& b, pble::SimPeripheralControl&) {
         // The returned list is what the client gets to see: an empty one drops the notification,
         // one element passes it on.
         b.set_bend([](Notification n) {
           return n.uuid == kSecureChannel ? std::vector<Notification>{} : std::vector<Notification>{n};
         });
       },
       "ChannelOpen reply: timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a"},
      {"all-zero controller key", replace_reply([](Bytes r) { return with_server_key(r, Bytes(32, 0)); }),
       std::string(kDegenerateKey)},
      {"controller key of order 8", replace_reply([](Bytes r) {
         // Unlike the key above, this one has nonzero bytes, so comparing the received key with
         // zero would not catch it. The handshake must still refuse it with the same error.
         return with_server_key(
             r, platform::encoding::hex_decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")
                    .value());
       }),
       std::string(kDegenerateKey)},
      {"unreadable reply", replace_reply([garbage](Bytes) { return garbage; }),
       v3::parse_channel_open(garbage).error()},
      {"subscription refused",
       [](BentController&, pble::SimPeripheralControl& control) {
         pble::SimFaults f;
         f.subscribe_error = "CCCD write failed";
         control.set_faults(f);
       },
       "subscribe SecureChannel: CCCD write failed"},
      {"write refused",
       [](BentController&, pble::SimPeripheralControl& control) {
         pble::SimFaults f;
         f.write_error = "ATT error 0x03";
         control.set_faults(f);
       },
       "write ChannelOpen: ATT error 0x03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Links before the fault is set: link() subscribes to Event itself and would fail on a refused
    // subscription before the handshake was even tried.
    link();
    c.arrange(*bent, *control);
    EXPECT_EQ(open(), fail(c.error));
    // Clears both, as a case sets only one of them. A leftover fault would break the next link(),
    // and a leftover bend would distort the next handshake.
    bent->set_bend(nullptr);
    control->set_faults({});
  }
  EXPECT_EQ(kDegenerateKey, "device returned a degenerate handshake key \u2014 refusing to continue");
}

TEST_F(SessionTest, MissingCharacteristicsAreNamed) {
  // Has to come before link(), where the discovery takes place. The errors below then name the
  // characteristics by their UUIDs.
  bent->hide(kSecureChannel);
  bent->hide(kAuth);
  link();
  EXPECT_EQ(open(), fail("characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a not found"));
  EXPECT_EQ(run(subscribe_auth(*peripheral)), fail("characteristic 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09 not found"));
}

TEST_F(SessionTest, EachHandshakeGivesItsOwnChannel) {
  link();
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run(subscribe_auth(*peripheral)));
  EXPECT_NE(first->client_pub(), second->client_pub());
  EXPECT_NE(first->channel_nonce(), second->channel_nonce());

  // The controller now holds the second channel: a frame sealed under the first
  // does not open there and goes unanswered.
  EXPECT_EQ(enroll_on(*first), fail("Auth reply: timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09"));
  // The frame that went unanswered has not disturbed the controller's current channel, which still
  // enrolls.
  auto enrolled = enroll_on(*second);
  ASSERT_TRUE(enrolled) << enrolled.error();
  EXPECT_TRUE(std::holds_alternative<v3::Enrolled>(*enrolled));
}

TEST_F(SessionTest, AFailedWriteStillUsesItsCounter) {
  auto ch = ready();
  pble::SimFaults f;
  f.write_error = "ATT error 0x0e";
  control->set_faults(f);
  EXPECT_EQ(enroll_on(ch), fail("write Auth frame: ATT error 0x0e"));
  control->set_faults({});

  auto enrolled = enroll_on(ch);
  ASSERT_TRUE(enrolled) << enrolled.error();
  const auto sealed = auth_writes();
  ASSERT_EQ(sealed.size(), 1u);  // the refused write never reached the controller
  // The refused frame had already taken counter 0, so the first one to arrive carries 1. A number
  // once used for sealing is not given out again, and the controller accepts the gap.
  EXPECT_EQ(counter_of(sealed[0]), 1u);
}

TEST_F(SessionTest, AuthReplies) {
  // One channel lasts through the whole test, so the steps cannot be reordered: the enrollment
  // reply carries counter 0 and the first proof's reply 1, and the later expectations build on
  // that.
  auto ch = ready();

  // Another characteristic's notification first: dropped, the reply still read.
  bent->set_bend([](Notification n) {
    std::vector<Notification> out;
    if (n.uuid == kAuth) out.push_back({pble::Uuid(abl::gatt::kEvent), {0x01, 0x01}});
    out.push_back(std::move(n));
    return out;
  });
  auto enrolled = enroll_on(ch);
  ASSERT_TRUE(enrolled) << enrolled.error();
  const auto key = std::get<v3::Enrolled>(enrolled.value()).enrollment_key;

  // The first Auth reply again, in place of the next one.
  Bytes first_reply;
  // first_reply is captured by reference to survive between notifications: the first Auth reply
  // passes unchanged and is kept, and those after it are replaced by the kept one.
  bent->set_bend([&first_reply](Notification n) {
    if (n.uuid == kAuth) {
      if (first_reply.empty()) {
        first_reply = n.value;
      } else {
        n.value = first_reply;
      }
    }
    return std::vector<Notification>{std::move(n)};
  });
  ASSERT_EQ(prove_on(ch, key), v3::ProveOutcome::Authorized);  // counter 1, remembered
  // The channel has taken 0 and 1 and waits for 2, but the repeated frame carries 1, hence
  // replay(1, 2).
  EXPECT_EQ(prove_on(ch, key), fail("open Auth reply: " + ChannelError::replay(1, 2).display()));

  // An altered reply does not open, and the channel keeps its receive counter.
  bent->set_bend([](Notification n) {
    // Changes the last byte and leaves the front alone, so the frame fails on authentication and
    // not as a replay.
    if (n.uuid == kAuth) n.value.back() ^= 0x01;
    return std::vector<Notification>{std::move(n)};
  });
  const auto rx_before = ch.rx_next();
  EXPECT_EQ(prove_on(ch, key), fail("open Auth reply: " + ChannelError::auth_failed().display()));
  // If a frame that does not authenticate could push the counter up, a genuine reply with a lower
  // number would then be refused as a replay.
  EXPECT_EQ(ch.rx_next(), rx_before);

  bent->set_bend([](Notification n) {
    return n.uuid == kAuth ? std::vector<Notification>{} : std::vector<Notification>{n};
  });
  EXPECT_EQ(prove_on(ch, key), fail("Auth reply: timeout waiting for notify on 6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09"));

  // Too long to seal: refused before anything is written.
  const auto writes_before = auth_writes().size();
  // One byte over the limit is the smallest input that must be refused. auth_exchange is called
  // directly because enroll and prove leave no choice of plaintext.
  EXPECT_EQ(run(auth_exchange(*peripheral, *stream, ch, Bytes(channel::kMaxPlaintext + 1, 0), kReply)),
            fail("seal Auth frame: " + ChannelError::too_large(channel::kMaxPlaintext + 1).display()));
  EXPECT_EQ(auth_writes().size(), writes_before);
}

}  // namespace
}  // namespace zelvo::adoption::v3_session
