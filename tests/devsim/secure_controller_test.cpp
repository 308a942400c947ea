#include "devsim/secure_controller.hpp"

#include "adoption/channel/secure_channel.hpp"
#include "adoption/framing/frame.hpp"
#include "adoption/framing/result_code.hpp"
#include "adoption/v3/messages.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/x25519.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "v1_transport/reassembly.hpp"
#include "v1_transport/requests.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <variant>

namespace zelvo::devsim {
namespace {

namespace ble = platform::ble;
namespace crypto = platform::crypto;
using adoption::channel::SecureChannel;
using adoption::framing::ResultCode;
using platform::runtime::testing::RuntimeTest;

ble::Characteristic chr(std::string_view uuid) { return {ble::Uuid(uuid), ble::Uuid(secure_gatt::service), 0}; }

// The application's side of the exchanges, built from the protocol modules.
class SecureControllerTest : public RuntimeTest {
 protected:
  void connect(SecureControllerOptions options = {}) {
    controller = std::make_shared<SecureController>(options);
    central.add_peripheral("secure-1", controller);
    auto adapter = run(central.adapters())->front();
    ASSERT_TRUE(run(adapter->start_scan({{ble::Uuid(secure_gatt::service)}})));
    peripheral = run(adapter->peripherals())->front();
    ASSERT_TRUE(run(peripheral->connect()));
    ASSERT_TRUE(run(peripheral->discover_services()));
    for (auto uuid : {secure_gatt::session, secure_gatt::command, secure_gatt::auth, secure_gatt::secure_channel}) {
      ASSERT_TRUE(run(peripheral->subscribe(chr(uuid))));
    }
    stream = std::move(*run(peripheral->notifications()));
  }

  // A new link to the same peripheral: the channel, proof and session of the
  // old one are gone.
  void connect_again() {
    ASSERT_TRUE(run(peripheral->connect()));
    ASSERT_TRUE(run(peripheral->discover_services()));
    for (auto uuid : {secure_gatt::session, secure_gatt::command, secure_gatt::auth, secure_gatt::secure_channel}) {
      ASSERT_TRUE(run(peripheral->subscribe(chr(uuid))));
    }
    stream = std::move(*run(peripheral->notifications()));
    channel.reset();
  }

  Bytes exchange(std::string_view uuid, Bytes request) {
    auto written = run(peripheral->write(chr(uuid), std::move(request), ble::WriteType::with_response));
    EXPECT_TRUE(written) << written.error();
    auto n = run(stream->next());
    EXPECT_TRUE(n);
    if (!n) return {};
    EXPECT_EQ(n->uuid, uuid);
    return n->value;
  }

  Bytes sealed_exchange(std::string_view uuid, std::uint8_t aad, const Bytes& plain) {
    auto reply = exchange(uuid, channel->seal(aad, plain).value());
    auto opened = channel->open(aad, reply);
    EXPECT_TRUE(opened);
    return opened.value_or(Bytes{});
  }

  void open_channel() {
    auto pair = crypto::x25519_generate().value();
    auto reply = adoption::v3::parse_channel_open(
        exchange(secure_gatt::secure_channel, adoption::v3::encode_channel_open(pair.public_key)));
    ASSERT_TRUE(reply) << reply.error();
    auto shared = crypto::x25519_shared_secret(pair.private_key, reply->server_pub).value();
    auto derived = crypto::hkdf_sha256(reply->channel_nonce, shared, as_bytes(kChannelKeyLabel), 32).value();
    adoption::channel::ChannelKey key{};
    std::ranges::copy(derived, key.begin());
    channel.emplace(key, pair.public_key, reply->server_pub, reply->channel_nonce, reply->pairable);
  }

  Result<adoption::v3::ProveOutcome> prove(const adoption::channel::EnrollmentKey& key) {
    auto proof = channel->proof(key).value();
    return adoption::v3::parse_prove(sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_prove(proof)));
  }

  ResultCode session_start() {
    auto frame = adoption::framing::decode_frame(
        sealed_exchange(secure_gatt::session, 0x03, adoption::framing::encode_frame(0x01, {})));
    EXPECT_TRUE(frame);
    return adoption::framing::read_result(*frame).value();
  }

  struct Reply {
    std::size_t frames = 0;
    std::expected<v1_transport::ReassemblyProgress, v1_transport::ReassemblyError> outcome;
  };
  Reply request(std::uint8_t opcode) {
    auto sealed = channel->seal(0x04, v1_transport::encode_request(opcode, std::nullopt)).value();
    EXPECT_TRUE(run(peripheral->write(chr(secure_gatt::command), std::move(sealed), ble::WriteType::with_response)));
    v1_transport::ResponseReassembler reassembler(opcode);
    Reply r;
    while (true) {
      auto n = run(stream->next());
      if (!n) return r;
      r.frames++;
      r.outcome = reassembler.push_frame(channel->open(0x04, n->value).value());
      if (!r.outcome || !std::holds_alternative<v1_transport::NeedMore>(*r.outcome)) return r;
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::runtime::testing::run(rt, std::move(task));
  }

  ble::SimCentral central{{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}};
  std::shared_ptr<SecureController> controller;
  std::shared_ptr<ble::Peripheral> peripheral;
  std::unique_ptr<ble::NotificationStream> stream;
  std::optional<SecureChannel> channel;
};

TEST_F(SecureControllerTest, DeviceInfoIsOpenCbor) {
  SecureControllerOptions o;
  o.serial = "ZV-777";
  o.auth_model = 4;
  connect(o);
  auto info = nlohmann::json::from_cbor(run(peripheral->read(chr(secure_gatt::device_info))).value());
  EXPECT_EQ(info["serial"], "ZV-777");
  EXPECT_EQ(info["model"], "Brava Stage");
  EXPECT_EQ(info["auth_model"], 4);
}

TEST_F(SecureControllerTest, ChannelOpenEnrollProveSessionAndAMultiFrameReply) {
  SecureControllerOptions o;
  o.reply_chunk = 16;
  connect(o);
  open_channel();
  ASSERT_TRUE(channel->pairable());
  auto enrolled = adoption::v3::parse_enroll(sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_enroll()));
  ASSERT_TRUE(enrolled) << enrolled.error();
  const auto key = std::get<adoption::v3::Enrolled>(*enrolled).enrollment_key;
  EXPECT_EQ(prove(key), adoption::v3::ProveOutcome::Authorized);
  EXPECT_EQ(session_start(), ResultCode::Ok);

  auto reply = request(0x09);  // GET_SYSTEM
  ASSERT_TRUE(reply.outcome) << reply.outcome.error().debug();
  auto* complete = std::get_if<v1_transport::Complete>(&*reply.outcome);
  ASSERT_NE(complete, nullptr);
  EXPECT_GT(reply.frames, 3u) << "a long reply spans several frames";
  auto system = nlohmann::json::parse(as_text(complete->payload));
  EXPECT_EQ(system["serial"], "ZV-000123");

  // The key outlives the link: a new channel proves with it, no enrollment.
  controller->set_pairing_mode(false);
  ASSERT_TRUE(run(peripheral->disconnect()));
  connect_again();
  open_channel();
  EXPECT_FALSE(channel->pairable());
  EXPECT_EQ(prove(key), adoption::v3::ProveOutcome::Authorized);
}

TEST_F(SecureControllerTest, RefusesWhatItHasNoGroundsFor) {
  connect();
  open_channel();
  adoption::channel::EnrollmentKey wrong{};
  wrong.fill(7);
  EXPECT_EQ(prove(wrong), adoption::v3::ProveOutcome::NeedsEnrollment);
  EXPECT_EQ(session_start(), ResultCode::NotAuthorized);
  auto refused = request(0x09);
  ASSERT_TRUE(refused.outcome);
  EXPECT_EQ(std::get<v1_transport::DeviceError>(*refused.outcome).result, ResultCode::NotAuthorized);

  controller->set_pairing_mode(false);
  auto closed = adoption::v3::parse_enroll(sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_enroll()));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<adoption::v3::NotInPairingMode>(*closed));

  // A frame the application already sent is dropped, not answered.
  auto frame = channel->seal(0x03, adoption::framing::encode_frame(0x01, {})).value();
  ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::session), frame, ble::WriteType::with_response)));
  (void)run(stream->next());
  ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::session), frame, ble::WriteType::with_response)));
  auto after_replay = adoption::v3::parse_enroll(
      sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_enroll()));
  EXPECT_TRUE(after_replay) << "the next notification answers the next request, not the replay";
}

TEST_F(SecureControllerTest, CommandFaults) {
  connect();
  open_channel();
  auto enrolled = adoption::v3::parse_enroll(sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_enroll()));
  ASSERT_TRUE(prove(std::get<adoption::v3::Enrolled>(*enrolled).enrollment_key));
  ASSERT_EQ(session_start(), ResultCode::Ok);

  // Events: sealed on Event, id first, payload text after.
  ASSERT_TRUE(run(peripheral->subscribe(chr(secure_gatt::event))));
  ASSERT_TRUE(controller->send_event(10, R"({"percent":40})"));
  auto n = run(stream->next());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->uuid, secure_gatt::event);
  auto event = adoption::framing::decode_frame(channel->open(0x05, n->value).value());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->find(0x30)->value, (Bytes{0x00, 0x0A}));
  EXPECT_EQ(as_text(event->find(0x31)->value), R"({"percent":40})");

  SecureFaults busy;
  busy.result_code = static_cast<std::uint8_t>(ResultCode::Busy);
  controller->set_faults(busy);
  auto r = request(0x09);
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(std::get<v1_transport::DeviceError>(*r.outcome).result, ResultCode::Busy);

  SecureFaults wrong;
  wrong.wrong_opcode = true;
  controller->set_faults(wrong);
  r = request(0x09);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().debug(), "WrongOp { expected: 137, got: 138 }");
}

}  // namespace
}  // namespace zelvo::devsim
