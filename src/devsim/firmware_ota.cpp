/*
 * Runs a simulated over-the-air update on a worker thread and builds the images it accepts. start
 * checks the arguments, claims the single update slot and hands over to run, which downloads,
 * checks size, hash and identity, and then reboots the model into the new version. Each stage goes
 * through State::report, which stores what status returns and passes the same stage to the
 * progress callback. The mutex guards the stored stage, since status and start are called from
 * other threads than the worker.
 */
#include "devsim/firmware_ota.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include "devsim/media_download.hpp"
#include "devsim/model/controller_model.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::devsim {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kDescAt = 32;
constexpr std::uint32_t kDescMagic = 0xABCD5432;
constexpr std::size_t kVersionAt = kDescAt + 16;
constexpr std::size_t kProjectAt = kDescAt + 48;
// The description runs from byte 32 to byte 288. read_identity refuses anything shorter, so the
// magic, the version at 48 and the project at 80 lie inside the image when they are read.
constexpr std::size_t kImageHead = kDescAt + 256;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// A URL of this machine over plain HTTP: all a simulated controller can reach.
bool reachable(const std::string& url) {
  // The port colon or the slash belongs to the localhost prefixes, so a longer host name that
  // merely begins with localhost does not match.
  for (const char* prefix : {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

std::string field(const std::string& image, std::size_t at) {
  std::string text = image.substr(at, 32);
  // Without a zero byte, find answers npos and all 32 characters are kept.
  return text.substr(0, text.find('\0'));
}

struct Identity {
  std::string version;
  std::string variant;
};

std::optional<Identity> read_identity(const std::string& image) {
  if (image.size() < kImageHead || static_cast<unsigned char>(image[0]) != 0xE9) return std::nullopt;
  std::uint32_t magic = 0;
  // The magic is stored lowest byte first: going from byte 35 down to 32, AB CD 54 32 builds up to
  // 0xABCD5432.
  for (int i = 3; i >= 0; --i) magic = (magic << 8) | static_cast<unsigned char>(image[kDescAt + i]);
  if (magic != kDescMagic) return std::nullopt;
  Identity id{field(image, kVersionAt), field(image, kProjectAt)};
  if (id.version.empty()) return std::nullopt;
  return id;
}

}  // namespace

struct FirmwareOta::State {
  std::shared_ptr<ControllerModel> model;
  FirmwareOtaOptions options;
  Progress progress;
  mutable std::mutex mutex;
  std::string state = "idle";
  bool active = false;
  int pct = 0;
  std::string msg;
  std::thread worker;

  void report(std::string next, bool still_active, int percent, std::string code = {}) {
    // The "downloading" state is sent under another name, as {"ota":"progress","pct":50}; the
    // other states keep their own name and carry no percentage.
    Json text = {{"ota", next == "downloading" ? "progress" : next}};
    if (next == "downloading") text["pct"] = percent;
    if (!code.empty()) text["msg"] = code;
    {
      std::lock_guard lock(mutex);
      state = std::move(next);
      active = still_active;
      pct = percent;
      msg = std::move(code);
    }
    // Called after the lock is released, so the callback may itself ask for status without
    // deadlocking.
    if (progress) progress(text.dump());
  }
  void fail(std::string code) { report("error", false, pct, std::move(code)); }
};

namespace {

void run(const std::shared_ptr<FirmwareOta::State>& s, std::string url, std::string sha256,
         std::optional<std::uint64_t> size) {
  s->report("downloading", true, 0);
  auto reply = fetch(url, FetchOptions{.limit = s->options.fetch_limit});
  if (!reply) return s->fail("http_begin");
  if (reply->status != 200) return s->fail("http_" + std::to_string(reply->status));
  // A size that is missing or 0 skips this check; the hash is still compared.
  if (size && *size != 0 && reply->body.size() != *size) return s->fail("bad_size");
  // The image goes to flash in pieces; each one is a report.
  for (int pct : {25, 50, 75, 100}) {
    std::this_thread::sleep_for(s->options.step_delay);
    s->report("downloading", true, pct);
  }
  s->report("verifying", true, 100);
  auto digest = platform::crypto::sha256(as_bytes(std::string_view(reply->body)));
  // is_hex64 lets upper-case digits through, so the expected hash is lowered before the texts are
  // compared.
  if (!digest || platform::encoding::hex_encode(*digest) != lower(sha256)) return s->fail("bad_hash");
  const auto identity = read_identity(reply->body);
  if (!identity) return s->fail("bad_image");
  if (identity->variant != s->model->hw_variant()) return s->fail("wrong_variant");
  s->report("complete", true, 100);
  std::this_thread::sleep_for(s->options.reboot_delay);
  // The reboot: whatever ran stops, and the new image reports its version.
  s->model->handle({"REBOOT", "", Road::secure});
  s->model->set_firmware(identity->version);
  // The slot is freed only now: through "complete" and the reboot delay a second start is still
  // answered "busy". The state stays "complete".
  std::lock_guard lock(s->mutex);
  s->active = false;
}

}  // namespace

FirmwareOta::FirmwareOta(std::shared_ptr<ControllerModel> model, FirmwareOtaOptions options, Progress progress)
    : state_(std::make_shared<State>()) {
  state_->model = std::move(model);
  state_->options = options;
  state_->progress = std::move(progress);
}

FirmwareOta::~FirmwareOta() {
  if (state_->worker.joinable()) state_->worker.join();
}

std::optional<std::string> FirmwareOta::start(const Json& args) {
  auto text = [&](const char* key) -> std::string {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  const std::string url = text("url");
  const std::string sha256 = text("sha256");
  const std::string variant = text("variant");
  std::optional<std::uint64_t> size;
  if (args.is_object() && args.contains("size") && args["size"].is_number_unsigned()) size = args["size"].get<std::uint64_t>();
  if (url.empty()) return "no_url";
  if (!is_hex64(sha256)) return "bad_sha256";
  if (!variant.empty() && variant != state_->model->hw_variant()) return "wrong_variant";
  {
    // Testing and claiming the slot under one lock keeps two simultaneous starts from both going
    // ahead.
    std::lock_guard lock(state_->mutex);
    if (state_->active) return "busy";
    state_->state = "downloading";
    state_->active = true;
    state_->pct = 0;
    state_->msg.clear();
  }
  // The previous worker may have ended its update but is still joinable, and assigning to a
  // joinable std::thread ends the program.
  if (state_->worker.joinable()) state_->worker.join();
  if (!reachable(url)) {
    // The update counts as started and then fails from the worker, so the caller sees the same
    // course as for a download that cannot begin.
    state_->worker = std::thread([s = state_] { s->fail("http_begin"); });
  } else {
    state_->worker = std::thread(run, state_, url, sha256, size);
  }
  return std::nullopt;
}

Json FirmwareOta::status() const {
  std::lock_guard lock(state_->mutex);
  Json out = {{"active", state_->active}, {"state", state_->state}, {"pct", state_->pct}};
  if (!state_->msg.empty()) out["msg"] = state_->msg;
  return out;
}

std::string sim_firmware_image(const std::string& version, const std::string& variant, std::size_t size) {
  std::string image(std::max(size, kImageHead), '\0');
  image[0] = static_cast<char>(0xE9);
  image[1] = 1;  // one segment
  for (int i = 0; i < 4; ++i) image[kDescAt + i] = static_cast<char>((kDescMagic >> (8 * i)) & 0xFF);
  // At most 31 characters are copied, which leaves a zero byte at the end of the 32-byte field for
  // read_identity to stop at.
  std::memcpy(image.data() + kVersionAt, version.data(), std::min<std::size_t>(version.size(), 31));
  std::memcpy(image.data() + kProjectAt, variant.data(), std::min<std::size_t>(variant.size(), 31));
  // The rest stands for code: bytes that differ from image to image.
  for (std::size_t i = kImageHead; i < image.size(); ++i) image[i] = static_cast<char>((i * 131 + version.size()) & 0xFF);
  return image;
}

}  // namespace zelvo::devsim
