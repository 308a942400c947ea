/*
 * Plays a controller that takes text commands such as "GET_SHOW:msgpack" in Bluetooth writes and
 * answers with notifications on a data and a status characteristic. on_write passes the text to
 * handle_locked, which applies the configured faults, then lets staged_locked, progress_locked,
 * the OTA object or the shared model do the work and returns a list of replies. These go out at
 * once, or through a queue when something has to be delayed. mutex_ guards the faults, the upload,
 * the chosen format and the callbacks, while answer_mutex_ keeps one write's answer from mixing
 * with the next. An upload runs in order: BEGIN, numbered CHUNKs, END.
 */
#include "devsim/legacy_controller.hpp"

#include "platform/encoding/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace zelvo::devsim {

namespace ble = platform::ble;
using Json = nlohmann::ordered_json;

// One notification still to be sent. The order in a list is the sending order, and tests change it
// through faults, so the status need not come last.
struct LegacyController::Reply {
  ble::Uuid uuid;
  Bytes value;
  std::chrono::milliseconds after{0};  // later than the others (a paced reply)
};

namespace {

constexpr std::string_view kSpace = " \t\r\n";

// The replies this firmware sends as one JSON object over several data
// notifications; every other reply with data goes in one notification.
constexpr std::array<std::string_view, 9> kChunkedReplies = {
    "GET_SHOW", "GET_SYSTEM", "LIST_FILES", "GET_TRIGGER", "GET_WARNINGS",
    "GET_CONTROLLER", "GET_DIAGNOSTICS", "LORA_GET_SYSTEM", "LORA_GET_CONTROLLER"};
// The replies with data that may go MessagePack-encoded: the chunked ones and
// these. The application takes a MessagePack reply in when the status word
// arrives, and only for a command it knows to answer with data.
constexpr std::array<std::string_view, 19> kSingleDataReplies = {
    "GET_OUTPUT_AMPERAGE", "GET_OUTPUT_SETTINGS", "SCAN_WIFI", "PROG_LIST", "OTA_BEGIN", "GET_VOLUME", "GET_STORAGE",
    "PROG_STATUS", "CLOUD_STATUS", "GET_I2S_GAIN", "DOWNLOAD_FILE", "GET_WIFI", "SET_WIFI", "GET_MD5S", "GET_TIME",
    "SET_TIME", "GET_IOT_STATUS", "GET_WIFI_STATUS", "GET_AUDIO_STATE"};

bool chunked_reply(std::string_view word) { return std::ranges::find(kChunkedReplies, word) != kChunkedReplies.end(); }
bool data_reply(std::string_view word) {
  return chunked_reply(word) || std::ranges::find(kSingleDataReplies, word) != kSingleDataReplies.end();
}

// The result points into `s` and holds no copy, so it must not outlive that text. Text of nothing
// but blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Changes ASCII letters alone, independent of the locale; the bytes of other UTF-8 characters pass
// through as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool is_json_object(std::string_view text) {
  auto parsed = Json::parse(text, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object();
}

// "msgpack:/trigger1.json" → the format word and "/trigger1.json".
std::pair<std::string, std::string_view> format_and_argument(std::string_view rest) {
  const auto argument = trim(rest);
  // Without a colon the whole argument is tried as the word: "json" gives the format with an empty
  // argument, while "/show.json" is no format and comes back whole with an empty format.
  const auto colon = argument.find(':');
  std::string word = upper(trim(argument.substr(0, colon)));
  if (word != "JSON" && word != "MSGPACK") return {"", argument};
  return {word == "MSGPACK" ? "msgpack" : "json",
          colon == std::string_view::npos ? std::string_view{} : trim(argument.substr(colon + 1))};
}

// Pieces of `room` bytes, each one that would read as text joined to its
// neighbour until none does: the firmware this models sends no piece of a
// packed reply that reads as text (the application classes a reply by its
// first byte, a map header, so any cut would do; cut_at makes those).
std::vector<Bytes> packed_pieces(const Bytes& packed, std::size_t room) {
  // First a plain cut: 50 bytes with room for 20 give pieces of 20, 20 and 10. `room` must be
  // above 0 or the loop would not advance.
  std::vector<Bytes> pieces;
  for (std::size_t at = 0; at < packed.size(); at += room) {
    const auto end = std::min(packed.size(), at + room);
    pieces.emplace_back(packed.begin() + static_cast<std::ptrdiff_t>(at),
                        packed.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::size_t i = 0;
  while (i < pieces.size()) {
    // A single piece is left even if it reads as text, as it has no neighbour to join. Joined
    // pieces can be longer than `room`.
    if (pieces.size() == 1 || !platform::encoding::is_valid_utf8(ByteView(pieces[i]))) {
      ++i;
      continue;
    }
    // A piece joins the one after it, and the last one joins the one before it. Of three pieces
    // where the last reads as text, i is 2 and `first` 1, so two remain.
    const std::size_t first = i + 1 < pieces.size() ? i : i - 1;
    pieces[first].insert(pieces[first].end(), pieces[first + 1].begin(), pieces[first + 1].end());
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(first + 1));
    // Goes back one place so that the joined piece is checked again, since joining can make valid
    // text out of two halves of a character.
    i = first == 0 ? 0 : first - 1;
  }
  return pieces;
}

// `whole` cut at the offsets inside it (ascending; others ignored).
std::vector<Bytes> cut_pieces(ByteView whole, const std::vector<std::size_t>& cuts) {
  std::vector<Bytes> pieces;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    // Skips duplicates, steps backwards and offsets at or past the end: 10 bytes with cuts 3, 3, 7
    // and 12 give the ranges 0-3, 3-7 and 7-10.
    if (cut <= at || cut >= whole.size()) continue;
    pieces.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    at = cut;
  }
  // Added in any case, so the result has at least one piece, an empty one for empty input.
  pieces.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end());
  return pieces;
}

std::shared_ptr<ControllerModel> model_for(const LegacyControllerOptions& o) {
  // A shared model takes precedence, and the name, files and WiFi settings in these options are
  // then not used. Whoever else holds the model sees the same files.
  if (o.shared_model) return o.shared_model;
  return std::make_shared<ControllerModel>(ControllerModelOptions{.name = o.name,
                                                                  .model = o.model,
                                                                  .serial = o.serial,
                                                                  .firmware = o.firmware,
                                                                  .hw_variant = "zelvo-brava",
                                                                  .files = o.files,
                                                                  .sd_files = o.sd_files,
                                                                  .wifi = o.wifi});
}

}  // namespace

// model_for reads the member options_, because the parameter has been moved from; options_
// therefore has to be initialised before model_.
LegacyController::LegacyController(LegacyControllerOptions options)
    : options_(std::move(options)), model_(model_for(options_)) {
  ota_ = std::make_unique<FirmwareOta>(model_, options_.ota);
  // Without a reply latency no queue is made here; on_write makes one the first time an answer
  // needs a delay.
  if (options_.reply_latency.count() > 0) replies_ = std::make_unique<ReplyQueue>(options_.reply_latency);
}

void LegacyController::set_faults(LegacyFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

LegacyFaults LegacyController::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void LegacyController::set_link_dropper(LinkDropper drop) {
  std::lock_guard lock(mutex_);
  drop_link_ = std::move(drop);
}

void LegacyController::restart() {
  model_->restart();
  restart_link();
}

// Forgets the half-sent upload and the chosen reply format, as a restarted device would. The
// dropper is copied and called after the lock is released, because on_disconnect takes mutex_
// itself when the drop leads there.
void LegacyController::restart_link() {
  LinkDropper drop;
  {
    std::lock_guard lock(mutex_);
    upload_.reset();
    msgpack_format_ = false;
    drop = drop_link_;
  }
  if (drop) drop();
}

void LegacyController::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(listener);
}

std::string LegacyController::name() const { return model_->name(); }

std::optional<std::string> LegacyController::show() const { return model_->file("/show.json"); }

std::map<std::string, std::string> LegacyController::files() const { return model_->files(); }

std::vector<std::string> LegacyController::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// The revision moves when someone asks, not when the name changes: the current name is compared
// with the one seen at the last call, so two renames between calls count as one.
std::optional<std::uint64_t> LegacyController::advertisement_revision() const {
  std::lock_guard lock(mutex_);
  const auto name = model_->name();
  if (name != advertised_name_) {
    advertised_name_ = name;
    ++advertisement_revision_;
  }
  return advertisement_revision_;
}

ble::PeripheralProperties LegacyController::advertisement() const {
  ble::PeripheralProperties p;
  p.name = model_->name();
  p.advertised_name = p.name;
  if (options_.advertise_service) p.service_uuids.emplace_back(legacy_gatt::service);
  p.rssi = options_.rssi;
  return p;
}

std::vector<ble::Service> LegacyController::services() const {
  const ble::Uuid service(legacy_gatt::service);
  // Data and status can be read and subscribed to but not written; on_write refuses anything
  // except the command characteristic.
  const auto notify = ble::property::notify | ble::property::read;
  return {{service,
           {{ble::Uuid(legacy_gatt::command), service, options_.command_properties},
            {ble::Uuid(legacy_gatt::data), service, static_cast<std::uint8_t>(notify)},
            {ble::Uuid(legacy_gatt::status), service, static_cast<std::uint8_t>(notify)}}}};
}

void LegacyController::on_connect(ble::SimNotify notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void LegacyController::on_disconnect() {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    notify_ = nullptr;
    upload_.reset();  // a half-sent file does not survive the link
    // Copied under the lock and called after it, so that the listener can use methods which take
    // mutex_.
    changed = on_change_;
  }
  if (changed) changed();
}

Status LegacyController::on_write(const ble::Uuid& characteristic, ByteView value, ble::WriteType) {
  // Refused before any lock is taken, and not recorded in commands_.
  if (characteristic != legacy_gatt::command) return fail("write not permitted");
  std::vector<Reply> replies;
  ble::SimNotify notify;
  std::function<void()> changed;
  ReplyQueue* queue = nullptr;
  std::chrono::milliseconds later{0};
  bool reboot = false;
  // The firmware takes one command at a time: another write waits here until
  // this command's answer is out (or queued), and is answered after it.
  std::lock_guard one_at_a_time(answer_mutex_);
  {
    std::lock_guard lock(mutex_);
    reboot_asked_ = false;
    replies = handle_locked(std::string(as_text(value)), later);
    // Reads the flag and clears it in one step, so a REBOOT counts for this write alone.
    reboot = std::exchange(reboot_asked_, false);
    notify = notify_;
    changed = on_change_;
    const bool paced = std::ranges::any_of(replies, [](const Reply& r) { return r.after.count() > 0; });
    // Made when a delay, paced pieces or a reboot call for it, and kept from then on. Later
    // answers go through it even without a delay, so they cannot overtake ones still waiting.
    if (!replies_ && (later.count() > 0 || paced || reboot)) replies_ = std::make_unique<ReplyQueue>(options_.reply_latency);
    queue = replies_.get();
  }
  if (changed) changed();
  const auto delay = options_.reply_latency + later;
  // The link drops once the answer is out, from the queue's thread: never
  // inside the write that asked for it.
  if (reboot) {
    // The drop is timed from the last reply: with a delay of 20 ms and replies at 0, 30 and 60 ms,
    // it comes kRebootLinkDrop after 80 ms. The queue exists here, since a reboot is one of the
    // reasons to make it.
    std::chrono::milliseconds last{0};
    for (const auto& r : replies) last = std::max(last, r.after);
    queue->post_job([this] { restart_link(); }, delay + last + kRebootLinkDrop);
  }
  // With nobody connected the command has still been carried out; its replies are dropped and the
  // write counts as accepted.
  if (!notify) return {};
  if (queue) {
    std::vector<ReplyQueue::Note> notes;
    for (auto& r : replies) notes.push_back({std::move(r.uuid), std::move(r.value), r.after});
    queue->post(std::move(notify), std::move(notes), delay);
    return {};
  }
  // Sent on the writer's own thread with mutex_ released, so a receiver may call back into methods
  // that take it.
  for (auto& r : replies) notify(r.uuid, std::move(r.value));
  return {};
}

std::vector<LegacyController::Reply> LegacyController::handle_locked(const std::string& text,
                                                                     std::chrono::milliseconds& later) {
  // Recorded before any fault applies, so commands() also lists those that got no answer.
  commands_.push_back(text);
  if (faults_.silent) return {};
  const Reply ok{ble::Uuid(legacy_gatt::status), to_bytes("OK")};
  const Reply error{ble::Uuid(legacy_gatt::status), to_bytes("ERROR")};

  const std::string_view whole = trim(text);
  // Splits at the first colon, so the argument may hold more of them. " get_file:/a:b" gives the
  // word GET_FILE and the rest "/a:b".
  const auto colon = whole.find(':');
  const std::string word = upper(trim(whole.substr(0, colon)));
  const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : whole.substr(colon + 1);
  // The stage words are matched exactly, in capitals. SET_SHOW followed by plain JSON is no stage
  // and goes to the model as inline content.
  const bool staged = (word == "SET_SHOW" || word == "SAVE_FILE") &&
                      (rest == "END" || rest == "CANCEL" || rest.starts_with("BEGIN:") || rest.starts_with("CHUNK:"));
  // A file over one write goes as staged SET_SHOW stages to its own path: a
  // fault named SAVE_FILE is for that upload, taken by its BEGIN.
  std::string fault_word = word;
  if (staged && rest.starts_with("BEGIN:")) {
    // 6 is the length of "BEGIN:". Without a further colon rfind gives npos and the whole argument
    // is taken as the path.
    const auto args = rest.substr(6);
    if (normalize_file_path(args.substr(0, args.rfind(':'))) != "/show.json") fault_word = "SAVE_FILE";
  }
  if (auto fault = take_command_fault(faults_.once, fault_word)) {
    if (fault->silent) return {};
    // A fault that is neither silent nor refused just slows the command down: it runs normally
    // below and on_write adds this latency to its replies.
    later = fault->latency;
    if (fault->refused && staged) {
      // A stage is refused as the firmware refuses one: its details, then ERROR.
      if (!rest.starts_with("BEGIN:")) upload_.reset();
      Reply detail{ble::Uuid(legacy_gatt::data), to_bytes(Json{{"error", "refused"}}.dump())};
      if (faults_.status_before_data) return {error, std::move(detail)};
      return {std::move(detail), error};
    }
    if (fault->refused) return {error};
  }
  // Comes after the faults for single commands, so one of those is taken, and wins if it silences
  // or refuses, even while the device is busy.
  if (faults_.busy) return {{ble::Uuid(legacy_gatt::status), to_bytes("BUSY")}};

  if (staged) return staged_locked(word, rest);
  if (word == "OTA_BEGIN") return progress_locked(rest);
  if (word == "OTA_BEGIN_URL") {
    const auto args = Json::parse(trim(rest), nullptr, false);
    // Broken JSON parses to a discarded value, which is no object. A value returned by start is a
    // refusal; none means the update has begun, and its progress is not part of this answer.
    if (!args.is_object() || ota_->start(args)) return {error};
    return {ok};
  }
  if (word == "SET_PROTOCOL_FORMAT") {
    // Any argument other than exactly "msgpack" goes back to text, and is answered OK too.
    msgpack_format_ = trim(rest) == "msgpack";
    return {ok};
  }

  // The inline SET_SHOW and SAVE_FILE carry content that may itself begin
  // with a format-like word; only reads take one.
  const bool carries_content = word == "SET_SHOW" || word == "SAVE_FILE" || word == "WRITE_FILE";
  auto [format, argument] = carries_content ? std::pair<std::string, std::string_view>{"", rest}
                                            : format_and_argument(rest);
  const auto answer = model_->handle({word, std::string(argument), Road::legacy});
  if (!answer.ok) return {error};
  // Set after the model has accepted the command, so a refused REBOOT does not drop the link.
  reboot_asked_ = word == "REBOOT";
  if (answer.text.empty()) return {ok};
  // A format in the command beats the one set for the link: after SET_PROTOCOL_FORMAT:msgpack,
  // GET_SHOW:json still answers in text. Commands that are in neither list stay text whatever was
  // asked.
  const bool msgpack = data_reply(word) && (format == "msgpack" || (format.empty() && msgpack_format_));
  auto out = data_reply_locked(word, answer.text, msgpack);
  if (faults_.ok_before_data) {
    out.insert(out.begin(), ok);
    return out;
  }
  auto status = ok;
  // The status keeps the pace of the pieces: with three at 0, 10 and 20 ms it goes out at 30 ms.
  // `out` has at least one entry, as an empty text was answered above.
  if (out.back().after.count() > 0) status.after = out.back().after + faults_.chunk_interval;
  out.push_back(std::move(status));
  return out;
}

std::vector<LegacyController::Reply> LegacyController::staged_locked(const std::string& word,
                                                                     std::string_view rest) {
  const ble::Uuid data(legacy_gatt::data);
  const ble::Uuid status(legacy_gatt::status);
  // Each stage is answered by two notifications, the JSON details and the verdict; a fault swaps
  // their order.
  auto answer = [&](const Json& details, bool accepted) {
    Reply detail{data, to_bytes(details.dump())};
    Reply word{status, to_bytes(accepted ? "OK" : "ERROR")};
    if (faults_.status_before_data) return std::vector<Reply>{std::move(word), std::move(detail)};
    return std::vector<Reply>{std::move(detail), std::move(word)};
  };

  if (rest.starts_with("BEGIN:")) {
    // BEGIN:<path>:<size>; the path may itself hold no colon.
    const auto args = rest.substr(6);
    const auto split = args.rfind(':');
    std::size_t size = 0;
    if (split == std::string_view::npos) return answer({{"error", "BEGIN needs a path and a size"}}, false);
    const auto digits = args.substr(split + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // The number must fill the field to its end: "12a", an empty field, a minus sign and a value
    // too large for size_t are all refused.
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
      return answer({{"error", "BEGIN size is not a number"}}, false);
    }
    // Replaces an upload still in progress, whose content is lost. The two last values are the
    // chunk expected next and the content so far.
    upload_ = Upload{word, normalize_file_path(args.substr(0, split)), size, 0, {}};
    return answer({{"status", "ready"}, {"path", upload_->path}, {"size", size}}, true);
  }
  if (rest.starts_with("CHUNK:")) {
    const auto args = rest.substr(6);
    // Splits at the first colon, unlike BEGIN, because the content after it may hold colons:
    // "CHUNK:0:a:b" is chunk 0 with "a:b".
    const auto split = args.find(':');
    std::size_t index = 0;
    if (!upload_ || split == std::string_view::npos) return answer({{"error", "no upload in progress"}}, false);
    auto [end, ec] = std::from_chars(args.data(), args.data() + split, index);
    // Chunks come strictly in order, so a repeated one is refused as well. The answer names the
    // index expected, and the upload stays open for it.
    if (ec != std::errc{} || end != args.data() + split || index != upload_->next_chunk) {
      return answer({{"error", "unexpected chunk"}, {"expected", upload_->next_chunk}}, false);
    }
    // Refused before anything is appended or counted, so the upload still expects this same index.
    if (faults_.refuse_chunk == index) {
      return answer({{"error", "chunk could not be written"}, {"chunk", index}}, false);
    }
    upload_->content.append(args.substr(split + 1));
    ++upload_->next_chunk;
    return answer({{"chunk", index}, {"received", upload_->content.size()}}, true);
  }
  if (rest == "END") {
    if (!upload_) return answer({{"error", "no upload in progress"}}, false);
    // Taken out before the checks, so END closes the upload whether it succeeds or not; after a
    // size mismatch the sender starts over with BEGIN.
    auto upload = std::move(*upload_);
    upload_.reset();
    if (faults_.refuse_end) return answer({{"error", "file could not be written"}, {"path", upload.path}}, false);
    // The size is compared in bytes with the one BEGIN announced. Nothing reaches the model before
    // this holds, so a failed upload leaves the stored file as it was.
    if (upload.content.size() != upload.size) {
      return answer({{"error", "size mismatch"}, {"expected", upload.size}, {"received", upload.content.size()}},
                    false);
    }
    model_->store_file(upload.path, upload.content);
    model_->note(Road::legacy, word, upload.path);
    return answer({{"status", "saved"}, {"path", upload.path}, {"bytes", upload.size}}, true);
  }
  // CANCEL
  upload_.reset();
  // Accepted even when no upload was open.
  return answer({{"status", "cancelled"}}, true);
}

std::vector<LegacyController::Reply> LegacyController::data_reply_locked(const std::string& word,
                                                                         const std::string& json_text,
                                                                         bool msgpack) const {
  const ble::Uuid data(legacy_gatt::data);
  // At least 1, since a chunk size of 0 would keep the loops below from advancing.
  const std::size_t room = std::max<std::size_t>(1, options_.chunk_size);
  std::vector<Reply> out;
  const auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  // Text that is not valid JSON cannot be packed and goes on as text. The msgpack_replies fault
  // packs every other reply, whatever format was asked for.
  if ((msgpack || faults_.msgpack_replies) && !parsed.is_discarded()) {
    const Bytes packed = nlohmann::json::to_msgpack(parsed);
    // Paced as the text pieces are, so that what the controller answers meanwhile lands inside it too.
    for (auto& piece : faults_.cut_at.empty() ? packed_pieces(packed, room) : cut_pieces(packed, faults_.cut_at)) {
      // The pieces sent so far set the delay: with an interval of 10 ms they leave at 0, 10, 20
      // and so on. An interval of 0 leaves them unpaced.
      const auto after = faults_.chunk_interval * static_cast<int>(out.size());
      out.push_back({data, std::move(piece), after});
    }
    return out;
  }
  // Sent whole, whatever its length: chunk size, cuts and end marker do not apply to it.
  if (!chunked_reply(word)) return {{data, to_bytes(json_text)}};
  if (!faults_.cut_at.empty()) {
    for (auto& piece : cut_pieces(ByteView(reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size()),
                                  faults_.cut_at)) {
      const auto after = faults_.chunk_interval * static_cast<int>(out.size());
      out.push_back({data, std::move(piece), after});
    }
    if (faults_.end_marker) out.push_back({data, to_bytes("END"), faults_.chunk_interval * static_cast<int>(out.size())});
    return out;
  }
  // Unless cut at given offsets, no notification ends inside a character.
  std::size_t at = 0;
  while (at < json_text.size()) {
    std::size_t end = std::min(json_text.size(), at + room);
    // Bytes of the form 10xxxxxx continue a character, so the end moves back to where that
    // character starts. With room for 20 and a two-byte character at 19, this piece ends at 19 and
    // the next begins with it. At least one byte is kept, so the loop advances.
    while (end < json_text.size() && end > at + 1 &&
           (static_cast<unsigned char>(json_text[end]) & 0xC0) == 0x80) {
      --end;
    }
    const auto after = faults_.chunk_interval * static_cast<int>(out.size());
    out.push_back({data, to_bytes(std::string_view(json_text).substr(at, end - at)), after});
    at = end;
  }
  // Takes the next slot after the last piece, as `out` already counts them all.
  if (faults_.end_marker) out.push_back({data, to_bytes("END"), faults_.chunk_interval * static_cast<int>(out.size())});
  return out;
}

std::vector<LegacyController::Reply> LegacyController::progress_locked(std::string_view rest) {
  // OTA_BEGIN:{"url":...}: the device reports each step of the download as a
  // progress reply, then its outcome, then the status.
  if (!is_json_object(trim(rest))) return {{ble::Uuid(legacy_gatt::status), to_bytes("ERROR")}};
  const ble::Uuid data(legacy_gatt::data);
  std::vector<Reply> out;
  const std::size_t steps = options_.progress_steps;
  for (std::size_t i = 0; i < steps; ++i) {
    // With 4 steps the replies are "starting", then 25, 50 and 75 percent, followed by "complete"
    // at 100. With 0 steps just the outcome and OK are sent. Nothing is downloaded here: the
    // argument is checked for being an object and its url is not read.
    const Json step = i == 0 ? Json{{"status", "progress"}, {"stage", "starting"}}
                             : Json{{"status", "downloading"}, {"percent", i * 100 / steps}};
    out.push_back({data, to_bytes(step.dump())});
  }
  out.push_back({data, to_bytes(Json{{"status", "complete"}, {"percent", 100}}.dump())});
  out.push_back({ble::Uuid(legacy_gatt::status), to_bytes("OK")});
  return out;
}

}  // namespace zelvo::devsim
