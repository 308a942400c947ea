/*
 * Simulates the device end of a BLE protocol: on_write passes each write to handle_locked, which
 * opens it with the link's channel, if there is one, and gives the plain frame to the handler for
 * its characteristic. Over a channel, a central must prove an enrolled key and then start a
 * session before its commands are served. Commands become staged uploads or single requests, and
 * the frames they produce are notified at once or from a queue when the answer is delayed.
 * send_mutex_ is taken before mutex_ and keeps sending in order, while mutex_ guards the state and
 * is released before any notify, listener or link dropper runs.
 */
#include "devsim/secure_controller.hpp"

#include "adoption/framing/result_code.hpp"
#include "adoption/framing/tags.hpp"
#include "devsim/secure_opcodes.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace zelvo::devsim {

namespace ble = platform::ble;
namespace framing = adoption::framing;
namespace tags = framing::tags;
using framing::ResultCode;
using Json = nlohmann::ordered_json;

namespace {

// A reply's opcode is the request's with this bit set, so get_system 0x09 is answered as 0x89.
constexpr std::uint8_t kReplyBit = 0x80;
constexpr std::uint8_t kOpEnroll = 0x01;
constexpr std::uint8_t kOpProve = 0x02;
// Opcodes are read per characteristic, which is why Session's start and Auth's enroll can share
// 0x01.
constexpr std::uint8_t kOpSessionStart = 0x01;
constexpr std::uint8_t kOpChannelOpenReply = 0x81;
constexpr std::uint8_t kOpReset = 0x06;
// Associated data for sealing, one value per characteristic, equal to the last byte of that
// characteristic's UUID. Both ends must use the same value, or a sealed frame will not open.
constexpr std::uint8_t kAadSession = 0x03;
constexpr std::uint8_t kAadCommand = 0x04;
constexpr std::uint8_t kAadEvent = 0x05;
constexpr std::uint8_t kAadDeviceMgmt = 0x06;
constexpr std::uint8_t kAadAuth = 0x09;
// The listener does not look at an event frame's opcode.
constexpr std::uint8_t kOpEvent = 0x01;

// The commands this controller carries out. The opcodes are written out here
// rather than taken from the application's table, so that a mistake in either
// shows up as a refused request.
namespace op {
constexpr std::uint8_t get_system = 0x09;
constexpr std::uint8_t clear_credentials = 0x13;
// Both bounds are inclusive, and the range checks in dmx_frames, command_locked and request_locked
// rely on the real-time opcodes staying contiguous.
constexpr std::uint8_t dmx_first = 0x36;  // DMX_COLOR, DMX_DIM, DMX_FADE, DMX_STROBE,
constexpr std::uint8_t dmx_last = 0x3A;   // DMX_FX_OFF
constexpr std::uint8_t prog_list = 0x45;
constexpr std::uint8_t ota_begin_url = 0x70;
constexpr std::uint8_t start_iot_provisioning = 0x71;
constexpr std::uint8_t set_lan_key = 0x73;
constexpr std::uint8_t set_hardware_token = 0x75;
}  // namespace op

// A DMX real-time frame as the firmware model's command and its argument text
// ("DMX_STROBE" "1:0:12"), so that the model's fixtures follow it and the record
// lists it beside the other commands; none for a frame missing what its kind needs.
std::optional<std::pair<std::string, std::string>> dmx_realtime_command(const framing::DecodedFrame& frame) {
  const auto name = secure_command_name(frame.op);
  if (!name) return std::nullopt;
  if (*name == "DMX_FX_OFF") return std::pair{std::string(*name), std::string()};
  const auto* address = frame.find(tags::kDmxAddress);
  if (!address || address->value.size() != 2) return std::nullopt;
  // The address is big-endian: bytes 0x01 0x02 become "258", and the kind's arguments follow it,
  // separated by colons.
  std::string text = std::to_string((address->value[0] << 8) | address->value[1]);
  // Gives a TLV's bytes only when it is present with exactly the expected size, so the indexing in
  // the branches below stays in range.
  const auto bytes = [&](std::uint8_t tag, std::size_t size) -> const Bytes* {
    const auto* tlv = frame.find(tag);
    return tlv && tlv->value.size() == size ? &tlv->value : nullptr;
  };
  if (*name == "DMX_COLOR") {
    const auto* rgb = bytes(tags::kDmxRgb, 3);
    if (!rgb) return std::nullopt;
    // Address 1 with the bytes 255, 0, 16 gives "1:255:0:16", and the next line makes it
    // "1:255:0:16:0".
    for (auto value : *rgb) text += ":" + std::to_string(value);
    text += ":0";  // the real-time frame carries no white
  } else if (*name == "DMX_DIM") {
    const auto* level = bytes(tags::kDmxLevel, 1);
    if (!level) return std::nullopt;
    text += ":" + std::to_string((*level)[0]);
  } else if (*name == "DMX_FADE") {
    const auto* fade = bytes(tags::kDmxFade, 2);
    if (!fade) return std::nullopt;
    // Two big-endian bytes: 0x03 0xE8 is sent on as 1000.
    text += ":" + std::to_string(((*fade)[0] << 8) | (*fade)[1]);
  } else if (*name == "DMX_STROBE") {
    const auto* rate = bytes(tags::kDmxStrobeRate, 1);
    if (!rate) return std::nullopt;
    // The duration stays with the application: the fixture strobes until told otherwise.
    text += ":0:" + std::to_string((*rate)[0]);
  } else {
    return std::nullopt;
  }
  return std::pair{std::string(*name), std::move(text)};
}

// The staged-upload families by their begin opcode; chunk, end and cancel follow it.
enum class Family { show, file, program, firmware };
struct FamilyOps {
  Family family;
  std::uint8_t begin;
  const char* path_key;  // the member of the begin metadata that names the target
};
// Each family takes four consecutive opcodes from its begin, so a new entry must not overlap
// another's four. Program covers 0x49 to 0x4C and firmware starts right after it at 0x4D.
constexpr FamilyOps kFamilies[] = {
    {Family::show, 0x19, "filename"},
    {Family::file, 0x21, "path"},
    {Family::program, 0x49, "filename"},
    {Family::firmware, 0x4D, "filename"},
};

// Null means the opcode belongs to no upload family, which is how command_locked tells a staged
// request from a single one. The pointer refers to the static table and stays valid.
const FamilyOps* family_of(std::uint8_t opcode) {
  for (const auto& f : kFamilies) {
    if (opcode >= f.begin && opcode <= f.begin + 3) return &f;
  }
  return nullptr;
}

framing::Tlv result_tlv(ResultCode code) { return {tags::kResult, {static_cast<std::uint8_t>(code)}}; }

Bytes reply(std::uint8_t op, ResultCode code) { return framing::encode_frame(op, {result_tlv(code)}); }

// Keeps only the low 16 bits, high byte first: 10 becomes 0x00 0x0A.
Bytes u16_be(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }

// A missing TLV and one of the wrong length both give none, so callers check once. The bytes are
// shifted in from the highest: 00 00 01 2C is 300.
std::optional<std::uint32_t> u32_be(const framing::Tlv* tlv) {
  if (tlv == nullptr || tlv->value.size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (auto b : tlv->value) v = (v << 8) | b;
  return v;
}

// The JSON body of a request (TLV 0x80), or a discarded value.
Json body_json(const framing::DecodedFrame& frame) {
  const auto* body = frame.find(tags::kJson);
  if (body == nullptr) return Json(Json::value_t::discarded);
  // With exceptions turned off, malformed JSON also comes back as a discarded value. That is not
  // an object, so text_member and number_member then find nothing and the request is refused
  // rather than throwing.
  return Json::parse(body->value.begin(), body->value.end(), nullptr, false);
}

std::optional<std::string> text_member(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

std::optional<std::uint64_t> number_member(const Json& j, const char* key) {
  // Only a non-negative integer passes: the parser stores -5 as signed and 5.0 as floating point,
  // and both are refused here.
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_unsigned()) return std::nullopt;
  return j[key].get<std::uint64_t>();
}

std::shared_ptr<ControllerModel> model_for(const SecureControllerOptions& o) {
  // A shared model wins over the name, files and WiFi given in the options, which then have no
  // effect on it.
  if (o.shared_model) return o.shared_model;
  return std::make_shared<ControllerModel>(ControllerModelOptions{.name = o.name,
                                                                  .model = o.model,
                                                                  .serial = o.serial,
                                                                  .firmware = o.fw_ver,
                                                                  .hw_variant = o.hw_variant,
                                                                  .files = o.files,
                                                                  .sd_files = o.sd_files,
                                                                  .wifi = o.wifi});
}

}  // namespace

// Gives the first TLV with the tag, or null. The pointer looks into this frame's own list, so it
// must not outlive the frame or a change to tlvs.
const framing::Tlv* SecureFrame::find(std::uint8_t tag) const {
  for (const auto& t : tlvs) {
    if (t.tag == tag) return &t;
  }
  return nullptr;
}

// What a command handler hands back before framing: the result and the whole payload, which
// reply_frames_locked cuts into pieces and sends only when the code is Ok.
struct SecureController::Answer {
  ResultCode code = ResultCode::Ok;
  std::string payload;
};

// The initialisers follow the order of the members in the class: model_ is built from options_, so
// options_ must stay declared before it.
SecureController::SecureController(SecureControllerOptions options)
    : options_(std::move(options)), model_(model_for(options_)), pairing_mode_(options_.pairing_mode) {
  // Update progress goes out as device events (id 10) on the link up at the time.
  ota_ = std::make_unique<FirmwareOta>(model_, options_.ota, [this](const std::string& text) { send_event(10, text); });
  enrollment_keys_ = options_.enrollment_keys;
  // Keys beyond the slots are dropped from the end, so the earliest ones keep their slot numbers:
  // six keys with four slots leave slots 0 to 3.
  if (enrollment_keys_.size() > options_.enrollment_slots) enrollment_keys_.resize(options_.enrollment_slots);
  if (model_->file("/show.json")) state_.show_path = "/show.json";
  if (options_.wifi_config) model_->restore_wifi(*options_.wifi_config);
  state_.lan_key = options_.lan_key;
}

void SecureController::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(listener);
}

SecurePersistent SecureController::persistent() const {
  // Asked of the model before mutex_ is taken; only the controller's own fields are copied under
  // the lock.
  auto wifi = model_->kept_wifi();
  std::lock_guard lock(mutex_);
  return {enrollment_keys_, pairing_mode_, std::move(wifi), state_.lan_key};
}

// Replaces the whole set, including any single-request faults not yet used up. faults() shows
// which of those are left.
void SecureController::set_faults(SecureFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

SecureFaults SecureController::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void SecureController::set_link_dropper(LinkDropper drop) {
  std::lock_guard lock(mutex_);
  drop_link_ = std::move(drop);
}

void SecureController::restart() {
  model_->restart();
  drop_own_link();
}

void SecureController::drop_own_link() {
  // The dropper is copied under the lock and called after it is released: dropping the link can
  // lead to on_disconnect, which takes mutex_ itself, and that mutex is not recursive.
  LinkDropper drop;
  {
    std::lock_guard lock(mutex_);
    drop = drop_link_;
  }
  if (drop) drop();
}

void SecureController::set_pairing_mode(bool open) {
  std::lock_guard lock(mutex_);
  pairing_mode_ = open;
}

bool SecureController::enrolled() const {
  std::lock_guard lock(mutex_);
  return !enrollment_keys_.empty();
}

void SecureController::forget_enrollments() {
  std::lock_guard lock(mutex_);
  enrollment_keys_.clear();
}

SecureControllerState SecureController::state() const {
  std::lock_guard lock(mutex_);
  // The stored state lacks what is kept elsewhere, so the copy is filled in from the enrollment
  // keys and the model. The model is called with mutex_ held and so must not call back into this
  // controller.
  auto s = state_;
  s.enrollments = enrollment_keys_.size();
  s.name = model_->name();
  s.files = model_->files();
  auto outputs = model_->outputs();
  s.outputs = std::move(outputs.outputs);
  s.pwm_hz = std::move(outputs.pwm_hz);
  s.last_pulse_ms = std::move(outputs.last_pulse_ms);
  return s;
}

std::vector<SecureFrame> SecureController::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<SecureFrame> SecureController::dmx_frames() const {
  std::lock_guard lock(mutex_);
  std::vector<SecureFrame> out;
  for (const auto& f : received_) {
    // The same test as command_locked uses for a real-time frame: an opcode in the range and no
    // JSON body. A DMX command with a body is left out.
    if (f.characteristic == secure_gatt::command && f.op >= op::dmx_first && f.op <= op::dmx_last &&
        f.find(tags::kJson) == nullptr) {
      out.push_back(f);
    }
  }
  return out;
}

bool SecureController::send_event(std::uint16_t id, std::string_view payload) {
  // Taken before mutex_, in the same order as on_write; the opposite order in either place could
  // deadlock an event against a write. It is held through the notify, so another frame cannot
  // overtake this one.
  std::lock_guard in_order(send_mutex_);
  std::optional<Out> out;
  ble::SimNotify notify;
  {
    std::lock_guard lock(mutex_);
    if (!notify_) return false;
    std::vector<framing::Tlv> tlvs{{tags::kEventId, u16_be(id)}};
    if (!payload.empty()) tlvs.push_back({tags::kEventPayload, Bytes(payload.begin(), payload.end())});
    out = out_locked(secure_gatt::event, kAadEvent, framing::encode_frame(kOpEvent, tlvs));
    notify = notify_;
  }
  // A frame that could not be made is reported as false too, just as a missing link is.
  if (!out) return false;
  notify(out->uuid, std::move(out->value));
  return true;
}

std::optional<std::uint64_t> SecureController::advertisement_revision() const {
  std::lock_guard lock(mutex_);
  const auto name = model_->name();
  // The stored name starts empty, so the first call with a named model already moves the revision
  // from 0 to 1. Later calls move it only when the name differs from the one seen last; a name
  // changed and changed back between two calls goes unnoticed.
  if (name != advertised_name_) {
    advertised_name_ = name;
    ++advertisement_revision_;
  }
  return advertisement_revision_;
}

ble::PeripheralProperties SecureController::advertisement() const {
  ble::PeripheralProperties p;
  p.name = model_->name();
  p.advertised_name = p.name;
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
            c(secure_gatt::event, prop::notify), c(secure_gatt::device_mgmt, prop::write),
            c(secure_gatt::auth, writes_notifies), c(secure_gatt::secure_channel, writes_notifies)}}};
}

void SecureController::on_connect(ble::SimNotify notify) {
  std::lock_guard lock(mutex_);
  // The channel, authorisation, session and upload are reset here as well as on disconnect, so a
  // new link starts from nothing even if the end of the last one was not reported.
  notify_ = std::move(notify);
  peer_.reset();
  authorized_ = false;
  session_started_ = false;
  upload_.reset();
}

void SecureController::on_disconnect() {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    notify_ = nullptr;
    peer_.reset();
    authorized_ = false;
    session_started_ = false;
    upload_.reset();  // a half-sent file does not survive the link
    // Copied so that the listener runs after the lock is released and can call state() or
    // persistent(), which take mutex_.
    changed = on_change_;
  }
  if (changed) changed();
}

Result<Bytes> SecureController::on_read(const ble::Uuid& characteristic) {
  // Device info is the one readable characteristic, and it needs no channel or session.
  if (characteristic != secure_gatt::device_info) return fail("read not permitted");
  nlohmann::json info = {{"model", options_.model},   {"hw_rev", options_.hw_rev},
                         {"fw_ver", model_->firmware()}, {"serial", options_.serial},
                         {"caps", 0},                 {"auth_model", options_.auth_model}};
  return nlohmann::json::to_cbor(info);
}

Status SecureController::on_write(const ble::Uuid& characteristic, ByteView value, ble::WriteType type) {
  std::vector<Out> outs;
  ble::SimNotify notify;
  std::function<void()> changed;
  std::chrono::milliseconds later{0};
  bool reboot = false;
  ReplyQueue* queue = nullptr;
  std::unique_lock in_order(send_mutex_);
  {
    std::lock_guard lock(mutex_);
    // These two describe a single write and only command_locked sets them. Without the reset, a
    // write to Session or Auth would inherit the delay of the command before it.
    later_ = std::chrono::milliseconds(0);
    reboot_asked_ = false;
    auto handled = handle_locked(characteristic, value, type);
    // A failed write ends here: nothing is sent and the change listener is not called.
    if (!handled) return fail(handled.error());
    outs = std::move(*handled);
    notify = notify_;
    changed = on_change_;
    later = later_;
    reboot = reboot_asked_;
    // The queue is made on first need and kept. Both conditions are tested because a REBOOT
    // without latency needs it too, so queue is never null where it is used below.
    if (!replies_ && (later.count() > 0 || reboot)) replies_ = std::make_unique<ReplyQueue>();
    queue = replies_.get();
  }
  if (changed) changed();
  if (reboot) {
    // Once the answer is out, from the queue's thread: never inside the write.
    queue->post_job([this] { drop_own_link(); }, later + kRebootLinkDrop);
  }
  // Without a notifier there is nobody to answer, but the write has been carried out and still
  // succeeds.
  if (!notify) return {};
  if (later.count() > 0) {
    // Sealed when they go out, after whatever was answered meanwhile.
    queue->post_job(
        [this, notify = std::move(notify), outs = std::move(outs)]() mutable {
          std::lock_guard in_order(send_mutex_);
          std::vector<Out> sealed;
          {
            std::lock_guard lock(mutex_);
            for (auto& o : outs) {
              // No associated data here means the frame was final when it was made, for instance
              // because the link had no channel, so it goes out as it is.
              if (!o.seal_with) {
                sealed.push_back(std::move(o));
                continue;
              }
              // With no channel any more (the controller restarted) the answer is lost.
              if (!peer_) continue;
              auto frame = peer_->seal(*o.seal_with, o.value);
              if (frame) sealed.push_back({std::move(o.uuid), std::move(*frame)});
            }
          }
          for (auto& o : sealed) notify(o.uuid, std::move(o.value));
        },
        later);
    return {};
  }
  // mutex_ is already released here, because a notify may bring the next write straight back into
  // on_write on this thread. Only the recursive send_mutex_ is still held.
  for (auto& o : outs) notify(o.uuid, std::move(o.value));
  return {};
}

Result<std::vector<SecureController::Out>> SecureController::handle_locked(const ble::Uuid& characteristic,
                                                                           ByteView value, ble::WriteType type) {
  if (characteristic == secure_gatt::secure_channel) {
    // The fault answers before anything is touched, so a channel the link already holds stays in
    // use.
    if (faults_.channel_open_result) {
      return std::vector<Out>{{ble::Uuid(secure_gatt::secure_channel),
                               reply(kOpChannelOpenReply, static_cast<ResultCode>(*faults_.channel_open_result))}};
    }
    auto answer = SecureChannelPeer::answer_channel_open(value, pairing_mode_);
    // A refused ChannelOpen also leaves the current channel alone. Only a successful one replaces
    // it, and then the central must prove its key and start a session again. The reply is sent as
    // it is, without out_locked.
    if (!answer) return fail(answer.error());
    peer_ = std::move(answer->peer);
    authorized_ = false;
    session_started_ = false;
    upload_.reset();
    return std::vector<Out>{{ble::Uuid(secure_gatt::secure_channel), std::move(answer->reply)}};
  }
  const bool auth = characteristic == secure_gatt::auth;
  const bool session = characteristic == secure_gatt::session;
  const bool command = characteristic == secure_gatt::command;
  const bool mgmt = characteristic == secure_gatt::device_mgmt;
  if (!auth && !session && !command && !mgmt) return fail("write not permitted");
  const std::uint8_t aad = auth ? kAadAuth : session ? kAadSession : command ? kAadCommand : kAadDeviceMgmt;

  Bytes plain(value.begin(), value.end());
  // Noted before the frame is opened, since command_locked and device_mgmt_locked see only plain
  // bytes and need to know how they arrived.
  const bool sealed = peer_.has_value();
  if (peer_) {
    // A frame that does not open (replayed, forged, moved) is dropped unanswered.
    auto opened = peer_->open(aad, value);
    if (!opened) return std::vector<Out>{};
    plain = std::move(*opened);
  }
  if (auth) return auth_locked(plain);
  if (session) return session_locked(plain);
  if (mgmt) return device_mgmt_locked(plain, sealed, type);
  return command_locked(plain, sealed, type);
}

// Three outcomes: without a channel the frame goes out plain; an answer to be delayed keeps its
// plain bytes and associated data for on_write's queued job to seal; otherwise it is sealed now.
// None means sealing failed.
std::optional<SecureController::Out> SecureController::out_locked(std::string_view uuid, std::uint8_t aad,
                                                                  const Bytes& plain) {
  if (!peer_) return Out{ble::Uuid(uuid), plain};
  if (later_.count() > 0) return Out{ble::Uuid(uuid), plain, aad};
  auto sealed = peer_->seal(aad, plain);
  if (!sealed) return std::nullopt;
  return Out{ble::Uuid(uuid), std::move(*sealed)};
}

bool SecureController::data_plane_open_locked() const {
  // Once a link has a channel, only a proven key counts: open_data_plane applies just to links
  // without one.
  return peer_ ? authorized_ : options_.open_data_plane;
}

std::vector<SecureController::Out> SecureController::auth_locked(ByteView plain) {
  auto frame = framing::decode_frame(plain);
  if (!frame || faults_.silent_auth) return {};
  Bytes answer;
  if (!peer_) {
    // Enroll and Prove only make sense over a channel.
    answer = reply(static_cast<std::uint8_t>(frame->op | kReplyBit), ResultCode::ChannelRequired);
  } else if (frame->op == kOpEnroll) {
    if (!pairing_mode_) {
      answer = reply(kOpEnroll | kReplyBit, ResultCode::NotInPairingMode);
    } else if (enrollment_keys_.size() >= options_.enrollment_slots) {
      answer = reply(kOpEnroll | kReplyBit, ResultCode::EnrollStoreFull);
    } else {
      // If no random key can be made, nothing is stored and nothing is answered. Enrolling does
      // not authorise the link; the central must still send Prove with the new key.
      auto key = platform::crypto::random_array<32>();
      if (!key) return {};
      enrollment_keys_.push_back(*key);
      // The slot is the key's index: the first key in an empty store gets 0, and with four slots a
      // fifth Enroll is refused above.
      const auto slot = static_cast<std::uint8_t>(enrollment_keys_.size() - 1);
      answer = framing::encode_frame(kOpEnroll | kReplyBit,
                                     {result_tlv(ResultCode::Ok),
                                      {tags::kEnrollmentKey, Bytes(key->begin(), key->end())},
                                      {tags::kEnrollmentSlot, {slot}}});
    }
  } else if (frame->op == kOpProve) {
    const auto* proof = frame->find(tags::kProof);
    // The proof may match any enrolled key. The flag is assigned either way, so a failed or
    // missing proof also takes back an authorisation this link had gained earlier.
    authorized_ = proof != nullptr && std::ranges::any_of(enrollment_keys_, [&](const auto& key) {
                    return peer_->check_proof(key, proof->value);
                  });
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
  if (!frame || frame->op != kOpSessionStart || faults_.silent_session) return {};
  auto code = data_plane_open_locked() ? ResultCode::Ok : ResultCode::NotAuthorized;
  // The fault decides alone whether the session starts, but a session forced open this way does
  // not authorise anything: command_locked checks the data plane again.
  if (faults_.session_result) code = static_cast<ResultCode>(*faults_.session_result);
  session_started_ = code == ResultCode::Ok;
  auto out = out_locked(secure_gatt::session, kAadSession, reply(kOpSessionStart | kReplyBit, code));
  if (!out) return {};
  return {std::move(*out)};
}

std::vector<SecureController::Out> SecureController::device_mgmt_locked(ByteView plain, bool sealed,
                                                                        ble::WriteType type) {
  // DeviceMgmt never answers; a Reset it cannot trust is ignored.
  auto frame = framing::decode_frame(plain);
  if (!frame || !data_plane_open_locked()) return {};
  // Recorded before the opcode and the confirmation are checked, so received() also lists frames
  // that are then ignored.
  received_.push_back({ble::Uuid(secure_gatt::device_mgmt), frame->op, frame->tlvs, sealed, type});
  const auto* confirm = frame->find(tags::kResetConfirm);
  if (frame->op != kOpReset || confirm == nullptr || as_text(confirm->value) != "RESET") return {};
  // The adoption is undone: no computer is enrolled, cloud and LAN credentials
  // are gone and the pairing window opens for the next adoption. Files stay.
  enrollment_keys_.clear();
  state_.hardware_token.reset();
  state_.lan_key.reset();
  state_.iot_provisioning_ts.reset();
  ++state_.resets;
  pairing_mode_ = true;
  authorized_ = false;
  session_started_ = false;
  return {};
}

std::vector<SecureController::Out> SecureController::command_locked(ByteView plain, bool sealed,
                                                                    ble::WriteType type) {
  auto frame = framing::decode_frame(plain);
  if (!frame || faults_.silent) return {};
  // Set before any answer is built, because out_locked reads it to decide whether to seal now or
  // leave that to the queue.
  later_ = options_.reply_latency;
  // Taken and never answered: it still reached the controller.
  bool silent_once = false;
  bool refused_once = false;
  if (const auto name = secure_command_name(frame->op)) {
    // The single-request fault is used up here, before the checks on channel and session, so a
    // request refused by those still consumes it. Its latency is added to the general one: 20 ms
    // and 100 ms give 120 ms.
    if (auto fault = take_command_fault(faults_.once, *name)) {
      silent_once = fault->silent;
      refused_once = fault->refused;
      later_ += fault->latency;
    }
  }
  const bool realtime = frame->op >= op::dmx_first && frame->op <= op::dmx_last && frame->find(tags::kJson) == nullptr;

  Answer answer;
  // A clear frame is told that it lacks a channel; a sealed one without proof or session gets
  // NotAuthorized. Neither is recorded in received_.
  if (!sealed && !options_.open_data_plane) {
    answer.code = ResultCode::ChannelRequired;
  } else if (!data_plane_open_locked() || !session_started_) {
    answer.code = ResultCode::NotAuthorized;
  } else {
    received_.push_back({ble::Uuid(secure_gatt::command), frame->op, frame->tlvs, sealed, type});
    if (silent_once) return {};
    if (refused_once) {
      answer.code = ResultCode::InvalidArgs;
    } else {
      answer = family_of(frame->op) != nullptr ? staged_locked(*frame) : request_locked(*frame);
    }
  }
  // Real-time frames are fire and forget: nothing answers them, refused or not.
  if (realtime || silent_once) return {};
  if (faults_.result_code) answer.code = static_cast<ResultCode>(*faults_.result_code);
  // Read after the forced result has been applied, so a REBOOT answered with a refusal does not
  // drop the link. An opcode without a name never equals "REBOOT".
  reboot_asked_ = answer.code == ResultCode::Ok && secure_command_name(frame->op) == std::optional<std::string_view>("REBOOT");
  const auto reply_op = static_cast<std::uint8_t>((frame->op | kReplyBit) + (faults_.wrong_opcode ? 1 : 0));
  return reply_frames_locked(reply_op, answer);
}

std::vector<SecureController::Out> SecureController::reply_frames_locked(std::uint8_t reply_op,
                                                                         const Answer& answer) {
  // The first frame carries the result; every frame its sequence number and a
  // piece of the payload; the last one the final marker. A refusal carries no
  // payload.
  const std::string& payload = answer.code == ResultCode::Ok ? answer.payload : std::string{};
  // A reply_chunk of 0 is taken as 1, which keeps the division below valid.
  const std::size_t room = std::max<std::size_t>(1, options_.reply_chunk);
  // Rounds up, with at least one frame so that an empty payload still carries its result: 400
  // bytes at 160 give (400 + 159) / 160 = 3 frames of 160, 160 and 80 bytes.
  const std::size_t count = std::max<std::size_t>(1, (payload.size() + room - 1) / room);
  std::vector<Out> outs;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<framing::Tlv> tlvs;
    if (i == 0) tlvs.push_back(result_tlv(answer.code));
    tlvs.push_back({tags::kReplySeq, u16_be(i)});
    const auto piece = std::string_view(payload).substr(std::min(payload.size(), i * room), room);
    if (!piece.empty()) tlvs.push_back({tags::kJson, Bytes(piece.begin(), piece.end())});
    if (i + 1 == count) tlvs.push_back({tags::kFinal, {0x01}});
    auto out = out_locked(secure_gatt::command, kAadCommand, framing::encode_frame(reply_op, tlvs));
    if (!out) return outs;
    outs.push_back(std::move(*out));
  }
  return outs;
}

SecureController::Answer SecureController::request_locked(const framing::DecodedFrame& frame) {
  const Answer invalid{ResultCode::InvalidArgs, {}};
  auto ok = [](const Json& j) { return Answer{ResultCode::Ok, j.dump()}; };
  const Json body = body_json(frame);

  if (frame.op >= op::dmx_first && frame.op <= op::dmx_last) {
    // A real-time frame is carried out (and never answered); with a body it
    // is a DMX command whose arguments did not make a real-time frame, which the
    // controller cannot use.
    if (frame.find(tags::kJson) != nullptr) return invalid;
    // A frame without the fields its kind needs is passed over without an error, since
    // command_locked would not send one anyway.
    if (auto command = dmx_realtime_command(frame)) (void)model_->handle({command->first, command->second, Road::secure});
    return Answer{};
  }
  // The commands of this firmware's cloud and update side; the rest are the
  // controller model's.
  switch (frame.op) {
    case op::prog_list: {
      Json list = Json::array();
      for (const auto& [path, content] : state_.programs) list.push_back({{"name", path}, {"size", content.size()}});
      return ok({{"programs", list}});
    }
    case op::clear_credentials:
      // Only the cloud side is forgotten; the LAN key and the enrollments are not touched here.
      state_.hardware_token.reset();
      state_.iot_provisioning_ts.reset();
      return ok({{"status", "cleared"}});
    case op::start_iot_provisioning: {
      auto ts = number_member(body, "ts");
      if (!ts) return invalid;
      state_.iot_provisioning_ts = *ts;
      return ok({{"status", "provisioning"}});
    }
    case op::set_hardware_token: {
      auto token = text_member(body, "token");
      if (!token || token->empty()) return invalid;
      state_.hardware_token = *token;
      return ok({{"status", "ok"}});
    }
    case op::set_lan_key: {
      auto key = text_member(body, "key");
      // Only the length is checked. The text is not decoded, and it is stored as it was sent.
      if (!key || key->size() != 44) return invalid;
      state_.lan_key = *key;
      return ok({{"status", "ok"}});
    }
    case op::ota_begin_url: {
      if (!text_member(body, "url") || !text_member(body, "sha256") || !number_member(body, "size")) return invalid;
      // Stored before the update is started, so the request can be seen in the state even when the
      // update then refuses it.
      state_.ota_url_request = body.dump();
      // Progress follows as events from the update's own thread.
      if (auto refusal = ota_->start(body)) return ok({{"status", "error"}, {"msg", *refusal}});
      return ok({{"status", "downloading"}});
    }
    default:
      break;
  }
  const auto name = secure_command_name(frame.op);
  if (!name) return invalid;
  const auto* raw = frame.find(tags::kJson);
  auto answer = model_->handle({std::string(*name), raw ? std::string(as_text(raw->value)) : std::string(),
                                Road::secure});
  if (!answer.ok) return invalid;
  if (frame.op == op::get_system) {
    // The system answer tells what the controller holds beyond its files.
    auto system = Json::parse(answer.text, nullptr, false);
    if (system.is_object()) {
      system["cloud_registered"] = state_.hardware_token.has_value();
      system["lan_key_set"] = state_.lan_key.has_value();
      return ok(system);
    }
  }
  // The request just handled may have removed the loaded show, so the path is forgotten once the
  // model no longer has that file.
  if (state_.show_path && !model_->file(*state_.show_path)) state_.show_path.reset();
  return {ResultCode::Ok, std::move(answer.text)};
}

SecureController::Answer SecureController::staged_locked(const framing::DecodedFrame& frame) {
  const auto* family = family_of(frame.op);
  // For file uploads, 0x23 - 0x21 = 2 is the end. family_of has matched the opcode, so the result
  // lies between 0 and 3.
  const auto stage = frame.op - family->begin;  // 0 begin, 1 chunk, 2 end, 3 cancel
  auto answer = [](ResultCode code, const Json& j = {}) {
    return Answer{code, code == ResultCode::Ok ? j.dump() : std::string{}};
  };
  // One upload exists per link, whatever its family, and only its own family may continue it: a
  // program chunk during a file upload gets InvalidSequence.
  const bool ours = upload_ && upload_->family_begin == family->begin;

  switch (stage) {
    case 0: {
      const Json meta = body_json(frame);
      auto path = text_member(meta, family->path_key);
      auto total = u32_be(frame.find(tags::kTotalLength));
      const auto* digest = frame.find(tags::kSha256);
      // A refused begin returns before upload_ is touched, so an upload under way can go on. The
      // digest is optional but must be 32 bytes when given; a length of 0 is accepted.
      if (!path || path->empty() || !total || (digest != nullptr && digest->value.size() != 32)) {
        return answer(ResultCode::InvalidArgs);
      }
      // A new begin replaces whatever upload was under way.
      upload_ = Upload{family->begin, *path, *total, std::nullopt, 0, {}};
      if (digest != nullptr) upload_->sha256 = digest->value;
      return answer(ResultCode::Ok, {{"status", "ready"}, {"path", *path}, {"size", *total}});
    }
    case 1: {
      if (!ours) return answer(ResultCode::InvalidSequence);
      auto seq = u32_be(frame.find(tags::kChunkSeq));
      const auto* data = frame.find(tags::kChunkData);
      if (!seq || data == nullptr) return answer(ResultCode::InvalidArgs);
      // Chunks must arrive strictly in order from 0, so a repeated chunk is refused like a skipped
      // one. The upload stays as it was and the expected chunk can still follow.
      if (*seq != upload_->next_seq || faults_.refuse_chunk == *seq) return answer(ResultCode::ChunkSequenceError);
      // With a total of 300 and 160 bytes held, a chunk of 140 just fits, while one of 160 would
      // make 320 and is refused without being stored.
      if (upload_->data.size() + data->value.size() > upload_->total) return answer(ResultCode::ChunkOverflow);
      upload_->data.append(as_text(data->value));
      ++upload_->next_seq;
      return answer(ResultCode::Ok, {{"seq", *seq}, {"received", upload_->data.size()}});
    }
    case 2: {
      if (!ours) return answer(ResultCode::InvalidSequence);
      // Taken out before the checks, so an end that fails on length or digest discards the data
      // and the central has to begin again. Moving from the optional leaves it engaged, hence the
      // explicit reset.
      auto upload = std::move(*upload_);
      upload_.reset();
      if (upload.data.size() != upload.total) return answer(ResultCode::InvalidArgs);
      if (upload.sha256) {
        // The digest covers the whole assembled data. Failing to compute it is treated like a
        // mismatch, and nothing is stored.
        auto digest = platform::crypto::sha256(as_bytes(upload.data));
        if (!digest || !std::ranges::equal(*digest, *upload.sha256)) return answer(ResultCode::InvalidArgs);
      }
      switch (family->family) {
        case Family::show:
          model_->store_file(upload.path, upload.data);
          model_->note(Road::secure, "SET_SHOW", upload.path);
          // Kept in normalised form, as request_locked later looks the show up in the model by
          // this path.
          state_.show_path = normalize_file_path(upload.path);
          break;
        case Family::file:
          model_->store_file(upload.path, upload.data);
          model_->note(Road::secure, "SAVE_FILE", upload.path);
          break;
        case Family::program:
          // Programs and firmware stay in this controller's state and not in the model's files; a
          // second upload under the same name replaces the first. prog_list reads its list from
          // here.
          state_.programs[upload.path] = upload.data;
          break;
        case Family::firmware:
          state_.firmware[upload.path] = upload.data;
          break;
      }
      return answer(ResultCode::Ok, {{"status", "saved"}, {"path", upload.path}, {"bytes", upload.total}});
    }
    default:
      // Cancel: nothing half-sent is kept; cancelling nothing is no error.
      if (ours) upload_.reset();
      return answer(ResultCode::Ok, {{"status", "cancelled"}});
  }
}

}  // namespace zelvo::devsim
