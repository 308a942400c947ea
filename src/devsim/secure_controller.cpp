#include "devsim/secure_controller.hpp"

#include "adoption/framing/frame.hpp"
#include "adoption/framing/result_code.hpp"
#include "adoption/framing/tags.hpp"
#include "platform/crypto/random.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace zelvo::devsim {

namespace ble = platform::ble;
namespace framing = adoption::framing;
using framing::ResultCode;

namespace {

constexpr std::uint8_t kReplyBit = 0x80;
constexpr std::uint8_t kOpEnroll = 0x01;
constexpr std::uint8_t kOpProve = 0x02;
constexpr std::uint8_t kOpSessionStart = 0x01;
constexpr std::uint8_t kOpGetSystem = 0x09;
constexpr std::uint8_t kAadSession = 0x03;
constexpr std::uint8_t kAadCommand = 0x04;
constexpr std::uint8_t kAadEvent = 0x05;
constexpr std::uint8_t kAadAuth = 0x09;
// The listener does not look at an event frame's opcode.
constexpr std::uint8_t kOpEvent = 0x01;

framing::Tlv result_tlv(ResultCode code) { return {framing::tags::kResult, {static_cast<std::uint8_t>(code)}}; }

Bytes reply(std::uint8_t op, ResultCode code) { return framing::encode_frame(op, {result_tlv(code)}); }

Bytes u16_be(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }

}  // namespace

SecureController::SecureController(SecureControllerOptions options)
    : options_(std::move(options)), pairing_mode_(options_.pairing_mode) {}

void SecureController::set_faults(SecureFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

void SecureController::set_pairing_mode(bool open) {
  std::lock_guard lock(mutex_);
  pairing_mode_ = open;
}

bool SecureController::enrolled() const {
  std::lock_guard lock(mutex_);
  return enrollment_key_.has_value();
}

bool SecureController::send_event(std::uint16_t id, std::string_view payload) {
  std::optional<Out> out;
  ble::SimNotify notify;
  {
    std::lock_guard lock(mutex_);
    if (!notify_) return false;
    std::vector<framing::Tlv> tlvs{{framing::tags::kEventId, u16_be(id)}};
    if (!payload.empty()) tlvs.push_back({framing::tags::kEventPayload, Bytes(payload.begin(), payload.end())});
    out = out_locked(secure_gatt::event, kAadEvent, framing::encode_frame(kOpEvent, tlvs));
    notify = notify_;
  }
  if (!out) return false;
  notify(out->uuid, std::move(out->value));
  return true;
}

ble::PeripheralProperties SecureController::advertisement() const {
  ble::PeripheralProperties p;
  p.name = options_.name;
  p.advertised_name = options_.name;
  p.service_uuids.emplace_back(secure_gatt::service);
  p.rssi = options_.rssi;
  return p;
}

std::vector<ble::Service> SecureController::services() const {
  namespace prop = ble::property;
  const ble::Uuid service(secure_gatt::service);
  const auto writes_notifies = static_cast<std::uint8_t>(prop::write | prop::notify);
  auto c = [&](std::string_view uuid, std::uint8_t bits) { return ble::Characteristic{ble::Uuid(uuid), service, bits}; };
  return {{service,
           {c(secure_gatt::device_info, prop::read), c(secure_gatt::session, writes_notifies),
            c(secure_gatt::command, static_cast<std::uint8_t>(writes_notifies | prop::write_without_response)),
            c(secure_gatt::event, prop::notify), c(secure_gatt::auth, writes_notifies),
            c(secure_gatt::secure_channel, writes_notifies)}}};
}

void SecureController::on_connect(ble::SimNotify notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
  peer_.reset();
  authorized_ = false;
  session_started_ = false;
}

void SecureController::on_disconnect() {
  std::lock_guard lock(mutex_);
  notify_ = nullptr;
  peer_.reset();
  authorized_ = false;
  session_started_ = false;
}

Result<Bytes> SecureController::on_read(const ble::Uuid& characteristic) {
  if (characteristic != secure_gatt::device_info) return fail("read not permitted");
  nlohmann::json info = {{"model", options_.model},   {"hw_rev", options_.hw_rev},
                         {"fw_ver", options_.fw_ver}, {"serial", options_.serial},
                         {"caps", 0},                 {"auth_model", options_.auth_model}};
  return nlohmann::json::to_cbor(info);
}

Status SecureController::on_write(const ble::Uuid& characteristic, ByteView value, ble::WriteType) {
  Result<std::vector<Out>> outs;
  ble::SimNotify notify;
  {
    std::lock_guard lock(mutex_);
    outs = handle_locked(characteristic, value);
    notify = notify_;
  }
  if (!outs) return fail(outs.error());
  if (notify) {
    for (auto& o : *outs) notify(o.uuid, std::move(o.value));
  }
  return {};
}

Result<std::vector<SecureController::Out>> SecureController::handle_locked(const ble::Uuid& characteristic,
                                                                           ByteView value) {
  if (characteristic == secure_gatt::secure_channel) {
    auto answer = SecureChannelPeer::answer_channel_open(value, pairing_mode_);
    if (!answer) return fail(answer.error());
    peer_ = std::move(answer->peer);
    authorized_ = false;
    session_started_ = false;
    return std::vector<Out>{{ble::Uuid(secure_gatt::secure_channel), std::move(answer->reply)}};
  }
  const bool auth = characteristic == secure_gatt::auth;
  const bool session = characteristic == secure_gatt::session;
  const bool command = characteristic == secure_gatt::command;
  if (!auth && !session && !command) return fail("write not permitted");
  const std::uint8_t aad = auth ? kAadAuth : session ? kAadSession : kAadCommand;

  Bytes plain(value.begin(), value.end());
  if (peer_) {
    // A frame that does not open (replayed, forged, moved) is dropped unanswered.
    auto opened = peer_->open(aad, value);
    if (!opened) return std::vector<Out>{};
    plain = std::move(*opened);
  } else if (auth || command) {
    return std::vector<Out>{};  // these only ever travel sealed
  }
  if (auth) return auth_locked(plain);
  if (session) return session_locked(plain);
  return command_locked(plain);
}

std::optional<SecureController::Out> SecureController::out_locked(std::string_view uuid, std::uint8_t aad,
                                                                  const Bytes& plain) {
  if (!peer_) return Out{ble::Uuid(uuid), plain};
  auto sealed = peer_->seal(aad, plain);
  if (!sealed) return std::nullopt;
  return Out{ble::Uuid(uuid), std::move(*sealed)};
}

std::vector<SecureController::Out> SecureController::auth_locked(ByteView plain) {
  auto frame = framing::decode_frame(plain);
  if (!frame) return {};
  Bytes answer;
  if (frame->op == kOpEnroll) {
    if (!pairing_mode_) {
      answer = reply(kOpEnroll | kReplyBit, ResultCode::NotInPairingMode);
    } else {
      auto key = platform::crypto::random_array<32>();
      if (!key) return {};
      enrollment_key_ = *key;
      answer = framing::encode_frame(
          kOpEnroll | kReplyBit,
          {result_tlv(ResultCode::Ok), {framing::tags::kEnrollmentKey, Bytes(key->begin(), key->end())},
           {framing::tags::kEnrollmentSlot, {0}}});
    }
  } else if (frame->op == kOpProve) {
    const auto* proof = frame->find(framing::tags::kProof);
    authorized_ = enrollment_key_ && proof && peer_->check_proof(*enrollment_key_, proof->value);
    answer = reply(kOpProve | kReplyBit, authorized_ ? ResultCode::Ok : ResultCode::NotAuthorized);
  } else {
    answer = reply(static_cast<std::uint8_t>(frame->op | kReplyBit), ResultCode::InvalidArgs);
  }
  auto out = out_locked(secure_gatt::auth, kAadAuth, answer);
  if (!out) return {};
  return {std::move(*out)};
}

std::vector<SecureController::Out> SecureController::session_locked(ByteView plain) {
  auto frame = framing::decode_frame(plain);
  if (!frame || frame->op != kOpSessionStart) return {};
  // A session needs a proven channel.
  session_started_ = peer_ && authorized_;
  auto out = out_locked(secure_gatt::session, kAadSession,
                        reply(kOpSessionStart | kReplyBit, session_started_ ? ResultCode::Ok : ResultCode::NotAuthorized));
  if (!out) return {};
  return {std::move(*out)};
}

std::vector<SecureController::Out> SecureController::command_locked(ByteView plain) {
  auto frame = framing::decode_frame(plain);
  if (!frame || faults_.silent) return {};
  const auto op = static_cast<std::uint8_t>((frame->op | kReplyBit) + (faults_.wrong_opcode ? 1 : 0));

  ResultCode code = ResultCode::Ok;
  std::string payload;
  if (!authorized_ || !session_started_) {
    code = ResultCode::NotAuthorized;
  } else if (frame->op == kOpGetSystem) {
    payload = nlohmann::ordered_json{{"name", options_.name},
                                     {"model", options_.model},
                                     {"serial", options_.serial},
                                     {"fw_ver", options_.fw_ver}}
                  .dump();
  } else {
    code = ResultCode::InvalidArgs;
  }
  if (faults_.result_code) code = static_cast<ResultCode>(*faults_.result_code);

  // The first frame carries the result; every frame its sequence number and a
  // piece of the payload; the last one the final marker.
  const std::size_t room = std::max<std::size_t>(1, options_.reply_chunk);
  const std::size_t count = std::max<std::size_t>(1, (payload.size() + room - 1) / room);
  std::vector<Out> outs;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<framing::Tlv> tlvs;
    if (i == 0) tlvs.push_back(result_tlv(code));
    tlvs.push_back({framing::tags::kReplySeq, u16_be(i)});
    const auto piece = std::string_view(payload).substr(std::min(payload.size(), i * room), room);
    if (!piece.empty()) tlvs.push_back({framing::tags::kJson, Bytes(piece.begin(), piece.end())});
    if (i + 1 == count) tlvs.push_back({framing::tags::kFinal, {0x01}});
    auto out = out_locked(secure_gatt::command, kAadCommand, framing::encode_frame(op, tlvs));
    if (!out) return outs;
    outs.push_back(std::move(*out));
  }
  return outs;
}

}  // namespace zelvo::devsim
