#include "devsim/legacy_controller.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace zelvo::devsim {

namespace ble = platform::ble;
using Json = nlohmann::ordered_json;

struct LegacyController::Reply {
  ble::Uuid uuid;
  Bytes value;
};

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string normalize_path(std::string_view name) {
  auto t = trim(name);
  if (!t.empty() && t.front() == '/') return std::string(t);
  return "/" + std::string(t);
}

bool is_json_object(std::string_view text) {
  auto parsed = Json::parse(text, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object();
}

}  // namespace

LegacyController::LegacyController(LegacyControllerOptions options)
    : options_(std::move(options)), name_(options_.name), wifi_(options_.wifi) {
  for (const auto& [path, content] : options_.files) store_locked(path, content);
}

void LegacyController::set_faults(LegacyFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

std::string LegacyController::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

std::optional<std::string> LegacyController::show() const {
  std::lock_guard lock(mutex_);
  return show_;
}

std::map<std::string, std::string> LegacyController::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::vector<std::string> LegacyController::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::optional<std::uint64_t> LegacyController::advertisement_revision() const {
  std::lock_guard lock(mutex_);
  if (name_ != advertised_name_) {
    advertised_name_ = name_;
    ++advertisement_revision_;
  }
  return advertisement_revision_;
}

ble::PeripheralProperties LegacyController::advertisement() const {
  std::lock_guard lock(mutex_);
  ble::PeripheralProperties p;
  p.name = name_;
  p.advertised_name = name_;
  if (options_.advertise_service) p.service_uuids.emplace_back(legacy_gatt::service);
  p.rssi = options_.rssi;
  return p;
}

std::vector<ble::Service> LegacyController::services() const {
  const ble::Uuid service(legacy_gatt::service);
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
  std::lock_guard lock(mutex_);
  notify_ = nullptr;
  upload_.reset();  // a half-sent file does not survive the link
}

Status LegacyController::on_write(const ble::Uuid& characteristic, ByteView value, ble::WriteType) {
  if (characteristic != legacy_gatt::command) return fail("write not permitted");
  std::vector<Reply> replies;
  ble::SimNotify notify;
  {
    std::lock_guard lock(mutex_);
    replies = handle_locked(std::string(as_text(value)));
    notify = notify_;
  }
  if (notify) {
    for (auto& r : replies) notify(r.uuid, std::move(r.value));
  }
  return {};
}

std::vector<LegacyController::Reply> LegacyController::handle_locked(const std::string& text) {
  commands_.push_back(text);
  if (faults_.silent) return {};
  const Reply ok{ble::Uuid(legacy_gatt::status), to_bytes("OK")};
  const Reply error{ble::Uuid(legacy_gatt::status), to_bytes("ERROR")};
  if (faults_.busy) return {{ble::Uuid(legacy_gatt::status), to_bytes("BUSY")}};

  const std::string_view whole = trim(text);
  const auto colon = whole.find(':');
  const std::string word = upper(trim(whole.substr(0, colon)));
  const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : whole.substr(colon + 1);

  if ((word == "SET_SHOW" || word == "SAVE_FILE") &&
      (rest == "END" || rest == "CANCEL" || rest.starts_with("BEGIN:") || rest.starts_with("CHUNK:"))) {
    return staged_locked(word, rest);
  }

  std::vector<Reply> out;
  if (word == "GET_SYSTEM") {
    Json system = {{"name", name_}, {"model", options_.model}, {"firmware", options_.firmware},
                   {"files", files_.size()}, {"show_loaded", show_.has_value()}};
    out = data_reply_locked(system.dump());
  } else if (word == "GET_SHOW") {
    out = data_reply_locked(show_.value_or("{}"));
  } else if (word == "LIST_FILES") {
    Json list = Json::array();
    for (const auto& [path, content] : files_) list.push_back({{"path", path}, {"size", content.size()}});
    out = data_reply_locked(Json{{"files", list}}.dump());
  } else if (word == "SET_SHOW") {
    // "SET_SHOW:{...}" or "SET_SHOW:<name>:{...}".
    std::string path = "/show.json";
    std::string_view content = rest;
    if (!trim(rest).starts_with('{')) {
      const auto split = rest.find(':');
      if (split == std::string_view::npos) return {error};
      path = normalize_path(rest.substr(0, split));
      content = rest.substr(split + 1);
    }
    if (!is_json_object(content)) return {error};
    store_locked(path, std::string(content));
    return {ok};
  } else if (word == "SAVE_FILE") {
    const auto split = rest.find(':');
    if (split == std::string_view::npos || trim(rest.substr(0, split)).empty()) return {error};
    store_locked(normalize_path(rest.substr(0, split)), std::string(rest.substr(split + 1)));
    return {ok};
  } else if (word == "OTA_BEGIN") {
    return progress_locked(rest);
  } else if (word == "GET_WIFI") {
    out = data_reply_locked(wifi_.config().dump());
  } else if (word == "GET_WIFI_STATUS") {
    out = data_reply_locked(wifi_.status().dump());
  } else if (word == "SCAN_WIFI") {
    out = data_reply_locked(wifi_.scan().dump());
  } else if (word == "SET_WIFI") {
    const auto config = nlohmann::json::parse(rest, nullptr, false);
    return {wifi_.set(config) ? ok : error};
  } else if (word == "SET_NAME") {
    const auto name = trim(rest);
    if (name.empty()) return {error};
    name_ = std::string(name);
    return {ok};
  } else {
    return {error};
  }
  out.push_back(ok);
  return out;
}

std::vector<LegacyController::Reply> LegacyController::staged_locked(const std::string& word,
                                                                     std::string_view rest) {
  const ble::Uuid data(legacy_gatt::data);
  const ble::Uuid status(legacy_gatt::status);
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
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
      return answer({{"error", "BEGIN size is not a number"}}, false);
    }
    upload_ = Upload{word, normalize_path(args.substr(0, split)), size, 0, {}};
    return answer({{"status", "ready"}, {"path", upload_->path}, {"size", size}}, true);
  }
  if (rest.starts_with("CHUNK:")) {
    const auto args = rest.substr(6);
    const auto split = args.find(':');
    std::size_t index = 0;
    if (!upload_ || split == std::string_view::npos) return answer({{"error", "no upload in progress"}}, false);
    auto [end, ec] = std::from_chars(args.data(), args.data() + split, index);
    if (ec != std::errc{} || end != args.data() + split || index != upload_->next_chunk) {
      return answer({{"error", "unexpected chunk"}, {"expected", upload_->next_chunk}}, false);
    }
    if (faults_.refuse_chunk == index) {
      return answer({{"error", "chunk could not be written"}, {"chunk", index}}, false);
    }
    upload_->content.append(args.substr(split + 1));
    ++upload_->next_chunk;
    return answer({{"chunk", index}, {"received", upload_->content.size()}}, true);
  }
  if (rest == "END") {
    if (!upload_) return answer({{"error", "no upload in progress"}}, false);
    auto upload = std::move(*upload_);
    upload_.reset();
    if (upload.content.size() != upload.size) {
      return answer({{"error", "size mismatch"}, {"expected", upload.size}, {"received", upload.content.size()}},
                    false);
    }
    store_locked(upload.path, upload.content);
    return answer({{"status", "saved"}, {"path", upload.path}, {"bytes", upload.size}}, true);
  }
  // CANCEL
  upload_.reset();
  return answer({{"status", "cancelled"}}, true);
}

std::vector<LegacyController::Reply> LegacyController::data_reply_locked(const std::string& json_text) const {
  const ble::Uuid data(legacy_gatt::data);
  const std::size_t room = std::max<std::size_t>(1, options_.chunk_size);
  std::vector<Reply> out;
  if (faults_.msgpack_replies) {
    const auto packed = nlohmann::json::to_msgpack(nlohmann::json::parse(json_text));
    for (std::size_t at = 0; at < packed.size(); at += room) {
      const auto end = std::min(packed.size(), at + room);
      out.push_back({data, Bytes(packed.begin() + static_cast<std::ptrdiff_t>(at),
                                 packed.begin() + static_cast<std::ptrdiff_t>(end))});
    }
    return out;
  }
  // Each notification must be valid UTF-8 on its own, so a cut never falls
  // inside a character.
  std::size_t at = 0;
  while (at < json_text.size()) {
    std::size_t end = std::min(json_text.size(), at + room);
    while (end < json_text.size() && end > at + 1 &&
           (static_cast<unsigned char>(json_text[end]) & 0xC0) == 0x80) {
      --end;
    }
    out.push_back({data, to_bytes(std::string_view(json_text).substr(at, end - at))});
    at = end;
  }
  if (faults_.end_marker) out.push_back({data, to_bytes("END")});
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
    const Json step = i == 0 ? Json{{"status", "progress"}, {"stage", "starting"}}
                             : Json{{"status", "downloading"}, {"percent", i * 100 / steps}};
    out.push_back({data, to_bytes(step.dump())});
  }
  out.push_back({data, to_bytes(Json{{"status", "complete"}, {"percent", 100}}.dump())});
  out.push_back({ble::Uuid(legacy_gatt::status), to_bytes("OK")});
  return out;
}

void LegacyController::store_locked(const std::string& path, const std::string& content) {
  files_[path] = content;
  if (path == "/show.json") show_ = content;
}

}  // namespace zelvo::devsim
