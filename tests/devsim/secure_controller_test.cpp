#include "devsim/secure_controller.hpp"

#include "adoption/channel/secure_channel.hpp"
#include "adoption/framing/frame.hpp"
#include "adoption/framing/result_code.hpp"
#include "adoption/v3/messages.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/crypto/x25519.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "v1_transport/dmx.hpp"
#include "v1_transport/opcodes.hpp"
#include "v1_transport/reassembly.hpp"
#include "v1_transport/requests.hpp"
#include "support/mock_account_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <variant>

namespace zelvo::devsim {
namespace {

namespace ble = platform::ble;
namespace crypto = platform::crypto;
using adoption::channel::SecureChannel;
using adoption::framing::ResultCode;
using platform::runtime::testing::RuntimeTest;

ble::Characteristic chr(std::string_view uuid) { return {ble::Uuid(uuid), ble::Uuid(secure_gatt::service), 0}; }

// The result a reply carries: Ok for a complete reply, the device's code otherwise.
template <class R>
ResultCode code_of(const R& reply) {
  if (!reply.outcome) {
    ADD_FAILURE() << reply.outcome.error().debug();
    return ResultCode::InternalError;
  }
  if (auto* e = std::get_if<v1_transport::DeviceError>(&*reply.outcome)) return e->result;
  if (std::holds_alternative<v1_transport::Complete>(*reply.outcome)) return ResultCode::Ok;
  ADD_FAILURE() << "the reply never completed";
  return ResultCode::InternalError;
}

template <class R>
nlohmann::json payload_of(const R& reply) {
  if (!reply.outcome) return nullptr;
  auto* c = std::get_if<v1_transport::Complete>(&*reply.outcome);
  if (c == nullptr) return nullptr;
  return nlohmann::json::parse(as_text(c->payload), nullptr, false);
}

template <class F>
SecureFaults secure_faults(F set) {
  SecureFaults f;
  set(f);
  return f;
}

// The application's side of the exchanges, built from the protocol modules.
class SecureControllerTest : public RuntimeTest {
 protected:
  void connect(SecureControllerOptions options = {}, const std::string& id = "secure-1") {
    controller = std::make_shared<SecureController>(options);
    control = central.add_peripheral(id, controller);
    auto adapter = run(central.adapters())->front();
    ASSERT_TRUE(run(adapter->start_scan({{ble::Uuid(secure_gatt::service)}})));
    const auto seen = run(adapter->peripherals()).value();
    for (const auto& p : seen) {
      if (p->id() == id) peripheral = p;
    }
    ASSERT_TRUE(peripheral);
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
  Reply request(std::uint8_t opcode) { return command(opcode, v1_transport::encode_request(opcode, std::nullopt)); }

  // How long a request that is answered took.
  std::chrono::steady_clock::duration timed_request(std::uint8_t opcode) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(request(opcode).outcome);
    return std::chrono::steady_clock::now() - started;
  }

  Reply request(std::string_view name, std::string_view body) {
    const auto opcode = v1_transport::opcode_for_command(name).value();
    return command(opcode, v1_transport::encode_request(opcode, as_bytes(body)));
  }

  // Writes one plaintext Command frame (sealed when a channel is held) and reads
  // the reply to `opcode` from the notifications that follow.
  Reply command(std::uint8_t opcode, const Bytes& plain) {
    auto frame = channel ? channel->seal(0x04, plain).value() : plain;
    auto written = run(peripheral->write(chr(secure_gatt::command), std::move(frame), ble::WriteType::with_response));
    EXPECT_TRUE(written) << written.error();
    v1_transport::ResponseReassembler reassembler(opcode);
    Reply r;
    while (true) {
      auto n = run(stream->next());
      if (!n) return r;
      r.frames++;
      r.outcome = reassembler.push_frame(channel ? channel->open(0x04, n->value).value() : n->value);
      if (!r.outcome || !std::holds_alternative<v1_transport::NeedMore>(*r.outcome)) return r;
    }
  }

  // Channel, enrollment, proof and session: the data plane is open.
  adoption::channel::EnrollmentKey unlock() {
    open_channel();
    auto enrolled =
        adoption::v3::parse_enroll(sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_enroll()));
    EXPECT_TRUE(enrolled && std::holds_alternative<adoption::v3::Enrolled>(*enrolled));
    const auto key = std::get<adoption::v3::Enrolled>(enrolled.value()).enrollment_key;
    EXPECT_EQ(prove(key), adoption::v3::ProveOutcome::Authorized);
    EXPECT_EQ(session_start(), ResultCode::Ok);
    return key;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::runtime::testing::run(rt, std::move(task));
  }

  ble::SimCentral central{{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}};
  std::shared_ptr<ble::SimPeripheralControl> control;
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


// A JSON text of exactly `size` bytes.
std::string content_of(std::size_t size) {
  std::string text = R"({"pad":")";
  text.append(size - text.size() - 2, 'x');
  return text + "\"}";
}

class SecureUploadTest : public SecureControllerTest {
 protected:
  struct Upload {
    ResultCode begin = ResultCode::InternalError;
    std::vector<ResultCode> chunks;
    ResultCode end = ResultCode::InternalError;
    std::size_t end_frames = 0;
    nlohmann::json end_payload;
  };

  // The whole staged upload as the application sends it: begin, 200-byte
  // chunks, end; stops at the first refusal.
  Upload upload(std::string_view family, std::string_view meta, const std::string& content) {
    const auto ops = v1_transport::staged_upload_ops_for_command(family).value();
    Upload u;
    u.begin = code_of(command(ops.begin, v1_transport::encode_upload_begin(
                                             ops.begin, as_bytes(meta), static_cast<std::uint32_t>(content.size()))));
    if (u.begin != ResultCode::Ok) return u;
    for (std::uint32_t seq = 0; seq * 200 < content.size(); ++seq) {
      const auto piece = std::string_view(content).substr(seq * 200, 200);
      auto frame = v1_transport::encode_upload_chunk(ops.chunk, seq, as_bytes(piece));
      u.chunks.push_back(code_of(command(ops.chunk, frame)));
      if (u.chunks.back() != ResultCode::Ok) return u;
    }
    auto end = command(ops.end, adoption::framing::encode_frame(ops.end, {}));
    u.end = code_of(end);
    u.end_frames = end.frames;
    u.end_payload = payload_of(end);
    return u;
  }
};

TEST_F(SecureUploadTest, EveryFamilyLandsWhereItBelongs) {
  SecureControllerOptions o;
  o.reply_chunk = 16;
  connect(o);
  unlock();
  struct Case {
    const char* family;
    const char* meta;
    const char* path;
  };
  const Case cases[] = {
      {"SET_SHOW", R"({"filename":"/night.json"})", "/night.json"},
      {"SAVE_FILE", R"({"path":"/a.json","storage":"sd"})", "/a.json"},
      {"PROG_UPLOAD", R"({"filename":"/chase.json"})", "/chase.json"},
      {"OTA", R"({"filename":"/file.json"})", "/file.json"},
  };
  const auto content = content_of(450);
  for (const auto& c : cases) {
    auto u = upload(c.family, c.meta, content);
    EXPECT_EQ(u.begin, ResultCode::Ok) << c.family;
    EXPECT_EQ(u.chunks, std::vector<ResultCode>(3, ResultCode::Ok)) << c.family;
    ASSERT_EQ(u.end, ResultCode::Ok) << c.family;
    EXPECT_GT(u.end_frames, 1u) << "the end acknowledgement spans frames";
    EXPECT_EQ(u.end_payload["bytes"], 450) << c.family;
    EXPECT_EQ(u.end_payload["path"], c.path) << c.family;
  }
  const auto state = controller->state();
  EXPECT_EQ(state.files.at("/night.json"), content);
  EXPECT_EQ(state.show_path, "/night.json");
  EXPECT_EQ(state.files.at("/a.json"), content);
  EXPECT_EQ(state.programs.at("/chase.json"), content);
  EXPECT_EQ(state.firmware.at("/file.json"), content);
  EXPECT_FALSE(state.files.contains("/chase.json")) << "programs and files are kept apart";

  // The controller saw each stage in order, sealed, the chunks numbered from 0.
  auto frames = controller->received();
  ASSERT_EQ(frames.size(), 4u * 5u);
  std::vector<std::uint32_t> seqs;
  for (std::size_t i = 1; i <= 3; ++i) {
    const auto* seq = frames[i].find(0x41);
    ASSERT_NE(seq, nullptr);
    seqs.push_back(static_cast<std::uint32_t>(seq->value[3]));
    EXPECT_TRUE(frames[i].sealed);
  }
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(frames[3].find(0x42)->value.size(), 50u);
}

TEST_F(SecureUploadTest, RefusesStagesOutOfPlace) {
  connect();
  unlock();
  const auto show = v1_transport::staged_upload_ops_for_command("SET_SHOW").value();
  const auto file = v1_transport::staged_upload_ops_for_command("SAVE_FILE").value();
  auto begin = [&](std::uint8_t op, std::string_view meta, std::uint32_t total) {
    return code_of(command(op, v1_transport::encode_upload_begin(op, as_bytes(meta), total)));
  };
  auto chunk = [&](std::uint8_t op, std::uint32_t seq, std::string_view data) {
    return code_of(command(op, v1_transport::encode_upload_chunk(op, seq, as_bytes(data))));
  };
  auto bare = [&](std::uint8_t op) { return code_of(command(op, adoption::framing::encode_frame(op, {}))); };
  const std::string meta = R"({"filename":"/show.json"})";

  struct Case {
    const char* what;
    ResultCode got;
    ResultCode expected;
  };
  const Case cases[] = {
      {"chunk with no upload", chunk(show.chunk, 0, "{}"), ResultCode::InvalidSequence},
      {"end with no upload", bare(show.end), ResultCode::InvalidSequence},
      {"SAVE_FILE names its target by path", begin(file.begin, meta, 2), ResultCode::InvalidArgs},
      {"begin", begin(show.begin, meta, 4), ResultCode::Ok},
      {"chunk out of order", chunk(show.chunk, 1, "{}"), ResultCode::ChunkSequenceError},
      {"chunk of another family", chunk(file.chunk, 0, "{}"), ResultCode::InvalidSequence},
      {"chunk beyond the announced length", chunk(show.chunk, 0, "{\"a\":1}"), ResultCode::ChunkOverflow},
      {"first chunk", chunk(show.chunk, 0, "{}"), ResultCode::Ok},
      {"end before the whole length arrived", bare(show.end), ResultCode::InvalidArgs},
      {"end again: the failed end closed the upload", bare(show.end), ResultCode::InvalidSequence},
      {"begin anew", begin(show.begin, meta, 2), ResultCode::Ok},
      {"cancel", bare(show.cancel), ResultCode::Ok},
      {"end after cancel", bare(show.end), ResultCode::InvalidSequence},
      {"cancel with nothing to cancel", bare(show.cancel), ResultCode::Ok},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_FALSE(controller->state().files.contains("/show.json")) << "nothing half-sent is stored";

  // A digest in the begin frame is checked at the end.
  const std::string content = "{}";
  auto wrong_digest = v1_transport::Sha256Digest{};
  auto digest_begin =
      v1_transport::encode_upload_begin(show.begin, as_bytes(meta), 2, wrong_digest);
  EXPECT_EQ(code_of(command(show.begin, digest_begin)), ResultCode::Ok);
  EXPECT_EQ(chunk(show.chunk, 0, content), ResultCode::Ok);
  EXPECT_EQ(bare(show.end), ResultCode::InvalidArgs);

  // The fault knob refuses one chunk; the upload then goes nowhere.
  controller->set_faults(secure_faults([](SecureFaults& f) { f.refuse_chunk = 1; }));
  auto refused = upload("SET_SHOW", meta, content_of(450));
  EXPECT_EQ(refused.chunks, (std::vector<ResultCode>{ResultCode::Ok, ResultCode::ChunkSequenceError}));
  EXPECT_EQ(bare(show.cancel), ResultCode::Ok);
  EXPECT_FALSE(controller->state().files.contains("/show.json"));
}

TEST_F(SecureUploadTest, AnUploadDoesNotSurviveTheLink) {
  connect();
  const auto key = unlock();
  const auto show = v1_transport::staged_upload_ops_for_command("SET_SHOW").value();
  ASSERT_EQ(code_of(command(show.begin, v1_transport::encode_upload_begin(
                                            show.begin, as_bytes(R"({"filename":"/show.json"})"), 2))),
            ResultCode::Ok);
  ASSERT_TRUE(run(peripheral->disconnect()));
  connect_again();
  open_channel();
  ASSERT_EQ(prove(key), adoption::v3::ProveOutcome::Authorized);
  ASSERT_EQ(session_start(), ResultCode::Ok);
  EXPECT_EQ(code_of(command(show.chunk, v1_transport::encode_upload_chunk(show.chunk, 0, as_bytes("{}")))),
            ResultCode::InvalidSequence);
}

TEST_F(SecureControllerTest, CommandsChangeWhatLaterRepliesShow) {
  SecureControllerOptions o;
  o.files = {{"/show.json", R"({"title":"Night"})"}, {"/cues.json", "[1,2]"}};
  connect(o);
  unlock();
  const std::string lan_key(43, 'A');
  struct Case {
    const char* name;
    std::string body;
    ResultCode expected;
  };
  // Bodies as the application's request builder writes them.
  const Case cases[] = {
      {"SET_NAME", R"({"name":"Porch"})", ResultCode::Ok},
      {"SET_NAME", R"({"name":""})", ResultCode::InvalidArgs},
      {"OUTPUT_ON", R"({"output":3})", ResultCode::Ok},
      {"OUTPUT_ON", R"({"output":4})", ResultCode::Ok},
      {"OUTPUT_OFF", R"({"output":4})", ResultCode::Ok},
      {"OUTPUT_PWM", R"({"output":2,"freq_hz":1000})", ResultCode::Ok},
      {"OUTPUT_PULSE", R"({"output":2,"duration_ms":500})", ResultCode::Ok},
      {"OUTPUT_PULSE", R"({"output":2})", ResultCode::InvalidArgs},
      {"SET_HARDWARE_TOKEN", R"({"token":"tok-12345678"})", ResultCode::Ok},
      {"SET_LAN_KEY", R"({"key":")" + lan_key + R"(="})", ResultCode::Ok},
      {"SET_LAN_KEY", R"({"key":"short"})", ResultCode::InvalidArgs},
      {"START_IOT_PROVISIONING", R"({"ts":1700000000})", ResultCode::Ok},
      {"OTA_BEGIN_URL", R"({"sha256":"ab","size":10,"url":"https://fw/x.bin","variant":"brava"})", ResultCode::Ok},
      {"DELETE_FILE", "/cues.json", ResultCode::Ok},
      {"DELETE_FILE", "/cues.json", ResultCode::InvalidArgs},
      {"GET_SHOW", R"({"filename":"/missing.json"})", ResultCode::InvalidArgs},
      {"GET_LORA", "", ResultCode::InvalidArgs},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(request(c.name, c.body)), c.expected) << c.name << " " << c.body;

  auto state = controller->state();
  EXPECT_EQ(state.name, "Porch");
  EXPECT_EQ((*run(peripheral->properties()))->name, "Porch") << "the new name is advertised";
  EXPECT_EQ(state.outputs, (std::map<std::uint32_t, bool>{{3, true}, {4, false}}));
  EXPECT_EQ(state.pwm_hz.at(2), 1000u);
  EXPECT_EQ(state.last_pulse_ms.at(2), 500u);
  EXPECT_EQ(state.hardware_token, "tok-12345678");
  EXPECT_EQ(state.lan_key, lan_key + "=");
  EXPECT_EQ(state.iot_provisioning_ts, 1700000000u);
  EXPECT_EQ(nlohmann::json::parse(state.ota_url_request.value())["variant"], "brava");

  auto system = payload_of(request(0x09));
  EXPECT_EQ(system["name"], "Porch");
  EXPECT_EQ(system["cloud_registered"], true);
  EXPECT_EQ(payload_of(request("GET_SHOW", R"({"filename":"/show.json"})")),
            nlohmann::json::parse(R"({"title":"Night"})"));
  EXPECT_EQ(payload_of(request(0x15)), nlohmann::json::parse(R"({"title":"Night"})")) << "no body: the show";
  EXPECT_EQ(payload_of(request(0x1D)),
            nlohmann::json::parse(
                R"({"storage":"SPIFFS","path":"/","files":[{"name":"show.json","size":17,"type":"file"}]})"));

  EXPECT_EQ(code_of(request("CLEAR_CREDENTIALS", "")), ResultCode::Ok);
  state = controller->state();
  EXPECT_FALSE(state.hardware_token);
  EXPECT_FALSE(state.iot_provisioning_ts);
}

TEST_F(SecureControllerTest, AnUpdateFromAUrlReportsProgressAsEventsAndTheNewVersionAfterTheReboot) {
  const std::string image = sim_firmware_image("3.2.0", "zelvo-brava");
  testing::MockAccountApi server{testing::MockAccountApi::Options{.tls = false}};
  testing::MockAnswer file;
  file.body = image;
  server.on("GET", "/fw.bin", file);
  SecureControllerOptions o;
  o.ota = {.step_delay = std::chrono::milliseconds(0), .reboot_delay = std::chrono::milliseconds(0)};
  connect(o);
  unlock();
  ASSERT_TRUE(run(peripheral->subscribe(chr(secure_gatt::event))));

  // The body as ble_ota_begin_url writes it.
  const nlohmann::json body = {
      {"sha256", platform::encoding::hex_encode(platform::crypto::sha256(as_bytes(image)).value())},
      {"size", image.size()},
      {"url", server.origin() + "/fw.bin"},
      {"variant", "zelvo-brava"}};
  const auto opcode = v1_transport::opcode_for_command("OTA_BEGIN_URL").value();
  auto frame = channel->seal(0x04, v1_transport::encode_request(opcode, as_bytes(body.dump()))).value();
  ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::command), std::move(frame), ble::WriteType::with_response)));

  // The reply and the update events arrive in either order, each one opening on
  // the link (none overtaken by a frame sealed after it); events carry id 10.
  std::vector<std::string> progress;
  bool replied = false;
  while (progress.empty() || progress.back() != R"({"ota":"complete"})" || !replied) {
    auto n = run(stream->next());
    ASSERT_TRUE(n);
    if (n->uuid == secure_gatt::command) {
      ASSERT_TRUE(channel->open(0x04, n->value)) << "the start's answer was overtaken by an update event";
      replied = true;
      continue;
    }
    ASSERT_EQ(n->uuid, secure_gatt::event);
    auto event = adoption::framing::decode_frame(channel->open(0x05, n->value).value());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->find(0x30)->value, (Bytes{0x00, 0x0A}));
    progress.emplace_back(as_text(event->find(0x31)->value));
  }
  EXPECT_EQ(progress.front(), R"({"ota":"progress","pct":0})");
  EXPECT_EQ(progress[progress.size() - 2], R"({"ota":"verifying"})");

  for (int i = 0; i < 500 && controller->model()->firmware() != "3.2.0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(payload_of(request("GET_BUILD_INFO", ""))["version"], "3.2.0");
}

TEST_F(SecureControllerTest, DmxRealTimeFramesAreTakenAndNeverAnswered) {
  connect();
  unlock();
  auto frame = v1_transport::encode_dmx_realtime("DMX_COLOR", "DMX_COLOR:1:255:0:128").value();
  ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::command), channel->seal(0x04, frame).value(),
                                    ble::WriteType::without_response)));
  auto off = v1_transport::encode_dmx_realtime("DMX_STROBE", "DMX_STROBE:OFF").value();
  ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::command), channel->seal(0x04, off).value(),
                                    ble::WriteType::without_response)));
  // The next reply is that of the next request: the DMX frames sent none.
  EXPECT_EQ(code_of(request(0x09)), ResultCode::Ok);

  // A DMX command whose arguments made no real-time frame comes as a request with
  // a body, which the controller answers.
  EXPECT_EQ(code_of(request("DMX_DIM", "1:abc")), ResultCode::InvalidArgs);

  auto dmx = controller->dmx_frames();
  ASSERT_EQ(dmx.size(), 2u);
  EXPECT_EQ(dmx[0].op, 0x36);
  EXPECT_EQ(dmx[0].find(0x90)->value, (Bytes{0x00, 0x01}));
  EXPECT_EQ(dmx[0].find(0x91)->value, (Bytes{0xFF, 0x00, 0x80}));
  EXPECT_TRUE(dmx[0].sealed);
  EXPECT_EQ(dmx[0].write_type, ble::WriteType::without_response);
  EXPECT_EQ(dmx[1].op, 0x3A);
}

// A real-time frame is carried out by the firmware and listed in its record
// like any other command, so a test sees a strobe start and its off.
TEST_F(SecureControllerTest, DmxRealTimeFramesAreCarriedOutAndRecorded) {
  connect();
  unlock();
  const auto send = [&](std::string_view name, std::string_view text) {
    auto frame = v1_transport::encode_dmx_realtime(name, text).value();
    ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::command), channel->seal(0x04, frame).value(),
                                      ble::WriteType::without_response)));
  };
  send("DMX_COLOR", "DMX_COLOR:1:255:0:128");
  send("DMX_DIM", "DMX_DIM:1:90");
  send("DMX_STROBE", "DMX_STROBE:1:0:12");
  EXPECT_EQ(controller->model()->dmx()[1].rgbw, (std::array<int, 4>{255, 0, 128, 0}));
  EXPECT_EQ(controller->model()->dmx()[1].dimmer, 90);
  EXPECT_TRUE(controller->model()->dmx()[1].strobe);
  send("DMX_STROBE", "DMX_STROBE:OFF");
  EXPECT_FALSE(controller->model()->dmx()[1].strobe);

  std::vector<std::string> recorded;
  for (const auto& entry : controller->model()->record()) {
    if (entry.name.starts_with("DMX_")) recorded.push_back(entry.name + " " + entry.argument);
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"DMX_COLOR 1:255:0:128:0", "DMX_DIM 1:90", "DMX_STROBE 1:0:12", "DMX_FX_OFF "}));
}

TEST_F(SecureControllerTest, ResetOnDeviceMgmtForgetsTheEnrollment) {
  connect();
  const auto key = unlock();
  const auto reset = adoption::framing::encode_frame(0x06, {{0x10, Bytes{'R', 'E', 'S', 'E', 'T'}}});
  // Sealed for another characteristic, or without the confirmation, it is ignored.
  ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::device_mgmt), channel->seal(0x04, reset).value(),
                                    ble::WriteType::with_response)));
  ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::device_mgmt),
                                    channel->seal(0x06, adoption::framing::encode_frame(0x06, {})).value(),
                                    ble::WriteType::with_response)));
  EXPECT_EQ(controller->state().resets, 0u);
  EXPECT_TRUE(controller->enrolled());

  controller->set_pairing_mode(false);
  auto sealed = channel->seal(0x06, reset).value();
  EXPECT_EQ(sealed.size(), 30u);
  ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::device_mgmt), sealed, ble::WriteType::with_response)));
  EXPECT_EQ(controller->state().resets, 1u);
  EXPECT_FALSE(controller->enrolled());
  // The link's authorisation went with it, and a new link cannot prove the old key.
  EXPECT_EQ(code_of(request(0x09)), ResultCode::NotAuthorized);
  ASSERT_TRUE(run(peripheral->disconnect()));
  connect_again();
  open_channel();
  EXPECT_TRUE(channel->pairable()) << "a reset controller is ready to be adopted again";
  EXPECT_EQ(prove(key), adoption::v3::ProveOutcome::NeedsEnrollment);
}

TEST_F(SecureControllerTest, HandshakeAndSessionFaults) {
  SecureControllerOptions o;
  o.enrollment_slots = 1;
  connect(o);

  controller->set_faults(secure_faults([](SecureFaults& f) {
    f.channel_open_result = static_cast<std::uint8_t>(ResultCode::Busy);
  }));
  auto pair = crypto::x25519_generate().value();
  auto busy = adoption::v3::parse_channel_open(
      exchange(secure_gatt::secure_channel, adoption::v3::encode_channel_open(pair.public_key)));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "ChannelOpen rejected: Busy");

  controller->set_faults({});
  open_channel();
  auto first = adoption::v3::parse_enroll(sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_enroll()));
  ASSERT_TRUE(first && std::holds_alternative<adoption::v3::Enrolled>(*first));
  auto full = adoption::v3::parse_enroll(sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_enroll()));
  ASSERT_TRUE(full);
  EXPECT_TRUE(std::holds_alternative<adoption::v3::StoreFull>(*full)) << "one slot, already taken";
  const auto key = std::get<adoption::v3::Enrolled>(*first).enrollment_key;

  // Silent Auth and Session: the request goes unanswered, so the next
  // notification answers the next request.
  controller->set_faults(secure_faults([](SecureFaults& f) {
    f.silent_auth = true;
    f.silent_session = true;
  }));
  for (auto [uuid, aad, frame] : {std::tuple{secure_gatt::auth, 0x09, adoption::v3::encode_enroll()},
                                  std::tuple{secure_gatt::session, 0x03, adoption::framing::encode_frame(0x01, {})}}) {
    ASSERT_TRUE(run(peripheral->write(chr(uuid), channel->seal(static_cast<std::uint8_t>(aad), frame).value(),
                                      ble::WriteType::with_response)));
  }
  controller->set_faults(secure_faults([](SecureFaults& f) {
    f.session_result = static_cast<std::uint8_t>(ResultCode::NotAuthorized);
  }));
  EXPECT_EQ(prove(key), adoption::v3::ProveOutcome::Authorized);
  EXPECT_EQ(session_start(), ResultCode::NotAuthorized);
  EXPECT_EQ(code_of(request(0x09)), ResultCode::NotAuthorized) << "no session, no commands";
  controller->set_faults({});
  EXPECT_EQ(session_start(), ResultCode::Ok);
  EXPECT_EQ(code_of(request(0x09)), ResultCode::Ok);
}

TEST_F(SecureControllerTest, FramesInTheClearNeedAnOpenDataPlane) {
  struct Case {
    bool open_data_plane;
    ResultCode session;
    ResultCode command;
  };
  const Case cases[] = {
      {false, ResultCode::NotAuthorized, ResultCode::ChannelRequired},
      {true, ResultCode::Ok, ResultCode::Ok},
  };
  for (const auto& c : cases) {
    SecureControllerOptions o;
    o.open_data_plane = c.open_data_plane;
    channel.reset();
    connect(o, c.open_data_plane ? "open" : "locked");
    auto session = adoption::framing::decode_frame(
        exchange(secure_gatt::session, adoption::framing::encode_frame(0x01, {})));
    ASSERT_TRUE(session);
    EXPECT_EQ(adoption::framing::read_result(*session).value(), c.session) << c.open_data_plane;
    auto reply = request(0x09);
    EXPECT_EQ(code_of(reply), c.command) << c.open_data_plane;
    EXPECT_EQ(controller->received().size(), c.open_data_plane ? 1u : 0u);
    if (c.open_data_plane) {
      EXPECT_FALSE(controller->received().front().sealed);
    }
  }
}

// A controller slow with every answer: each Command request waits its reply
// latency, and a single request's own latency comes on top.
TEST_F(SecureControllerTest, AReplyLatencyDelaysEveryCommandAnswer) {
  SecureControllerOptions slow;
  slow.reply_latency = std::chrono::milliseconds(120);
  connect(slow);
  unlock();

  for (int i = 0; i < 2; ++i) EXPECT_GE(timed_request(0x09), std::chrono::milliseconds(120)) << "request " << i;
  SecureFaults late;
  late.once = {{.command = "GET_SYSTEM", .latency = std::chrono::milliseconds(100)}};
  controller->set_faults(late);
  EXPECT_GE(timed_request(0x09), std::chrono::milliseconds(220));
}

// One request's own silence or latency, and a REBOOT that answers, drops the
// link a moment later and comes back with a new boot.
TEST_F(SecureControllerTest, OneRequestsFaultsAndARebootThatDropsTheLink) {
  connect();
  open_channel();
  auto enrolled = adoption::v3::parse_enroll(sealed_exchange(secure_gatt::auth, 0x09, adoption::v3::encode_enroll()));
  ASSERT_TRUE(prove(std::get<adoption::v3::Enrolled>(*enrolled).enrollment_key));
  ASSERT_EQ(session_start(), ResultCode::Ok);

  SecureFaults late;
  late.once = {{.command = "GET_SYSTEM", .latency = std::chrono::milliseconds(150)}};
  controller->set_faults(late);
  EXPECT_GE(timed_request(0x09), std::chrono::milliseconds(150));
  EXPECT_TRUE(controller->faults().once.empty()) << "used up by that one request";

  std::atomic<int> drops{0};
  controller->set_link_dropper([&] {
    ++drops;
    control->drop_link();
  });
  const auto boot = controller->model()->boot();
  ASSERT_TRUE(request(v1_transport::opcode_for_command("REBOOT").value()).outcome) << "it answers before it goes";
  for (int i = 0; i < 100 && drops.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(drops.load(), 1);
  EXPECT_NE(controller->model()->boot(), boot);
  controller->set_link_dropper(nullptr);
}

// A late answer is sealed when it goes out: overtaken by the answer to a later
// request, it carries the later counter, so a central that takes a counter
// going back for a replay still opens both.
TEST_F(SecureControllerTest, ALateAnswerOvertakenByALaterOneStillOpens) {
  connect();
  unlock();
  SecureFaults late;
  late.once = {{.command = "GET_SYSTEM", .latency = std::chrono::milliseconds(100)}};
  controller->set_faults(late);
  const std::uint8_t system_op = v1_transport::opcode_for_command("GET_SYSTEM").value();
  const std::uint8_t time_op = v1_transport::opcode_for_command("GET_TIME").value();
  for (const auto op : {system_op, time_op}) {
    auto frame = channel->seal(0x04, v1_transport::encode_request(op, std::nullopt)).value();
    ASSERT_TRUE(run(peripheral->write(chr(secure_gatt::command), std::move(frame), ble::WriteType::with_response)));
  }
  std::vector<std::uint8_t> answered;
  while (answered.empty() || answered.back() != (system_op | 0x80)) {
    auto n = run(stream->next());
    ASSERT_TRUE(n);
    auto opened = channel->open(0x04, n->value);
    ASSERT_TRUE(opened) << "frame " << answered.size() + 1 << " of the answers did not open";
    auto frame = adoption::framing::decode_frame(*opened);
    ASSERT_TRUE(frame);
    answered.push_back(frame->op);
  }
  EXPECT_EQ(answered.front(), time_op | 0x80) << "the late answer came last";
}

}  // namespace
}  // namespace zelvo::devsim
