/*
 * Fetches one media file at a time over plain HTTP on a background thread and hands it to the
 * store callback only once its SHA-256 matches. start() checks the arguments and claims the single
 * slot, run() moves the shared state through verifying to complete or error, and status() reads
 * that state under the same mutex.
 */
#include "devsim/lan_media.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "devsim/media_download.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::devsim {

// The mutex guards state, pct and msg. The callbacks and options are set before a worker exists
// and then only read.
struct MediaDownloads::State {
  Store store;
  FreeBytes free_bytes;
  MediaDownloadOptions options;
  mutable std::mutex mutex;
  std::string state = "idle";
  int pct = 0;
  std::string msg;
  std::thread worker;

  // Changes all three under one lock, so status() never sees a mix; leaving out the code clears
  // the old message.
  void set(std::string next, int percent, std::string code = {}) {
    std::lock_guard lock(mutex);
    state = std::move(next);
    pct = percent;
    msg = std::move(code);
  }
};

namespace {

// Counts the extension too: 20 characters remain before ".mp3".
constexpr std::size_t kNameMax = 24;
constexpr std::string_view kMediaPrefix = "/media/";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

void run(const std::shared_ptr<MediaDownloads::State>& s, std::string url, std::string path, std::string sha256) {
  auto reply = fetch(url, FetchOptions{.source_address = s->options.source_address, .limit = s->options.fetch_limit});
  if (!reply) return s->set("error", 0, "http_begin");
  if (reply->status != 200) return s->set("error", 0, "http_" + std::to_string(reply->status));
  if (reply->body.empty()) return s->set("error", 0, "no_content_length");
  if (reply->body.size() > s->free_bytes()) return s->set("error", 0, "no_space");
  s->set("verifying", 100);
  auto digest = platform::crypto::sha256(as_bytes(std::string_view(reply->body)));
  // is_hex64 lets capitals through, so the expected digest is lowered before comparing.
  if (!digest || platform::encoding::hex_encode(*digest) != lower(sha256)) return s->set("error", 100, "bad_hash");
  // Drops the leading slash: "/media/a.mp3" is stored as "media/a.mp3". Storing comes before
  // "complete", so whoever sees that state can rely on the store call having returned.
  s->store(path.substr(1), std::move(reply->body));
  s->set("complete", 100);
}

}  // namespace

bool valid_media_name(const std::string& name) {
  if (name.empty() || name.size() > kNameMax || name.starts_with('.')) return false;
  if (!lower(name).ends_with(".mp3")) return false;
  // No slash is allowed, so a name cannot reach into another folder.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == ' ' || c == '-' || c == '_' || c == '.' || c == '(' || c == ')';
  });
}

MediaDownloads::MediaDownloads(Store store, FreeBytes free_bytes, MediaDownloadOptions options)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->free_bytes = std::move(free_bytes);
  state_->options = options;
}

MediaDownloads::~MediaDownloads() {
  // Waits for a running download; destroying a joinable std::thread would terminate the program.
  if (state_->worker.joinable()) state_->worker.join();
}

std::optional<std::string> MediaDownloads::start(const nlohmann::json& args) {
  // A missing or non-string argument becomes empty and fails its check below, so no url gives
  // "bad_url".
  auto text = [&](const char* key) -> std::string {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  const std::string url = text("url");
  const std::string path = text("path");
  const std::string sha256 = text("sha256");
  if (!url.starts_with("http://")) return "bad_url";
  if (!path.starts_with(kMediaPrefix) || !valid_media_name(path.substr(kMediaPrefix.size()))) return "bad_path";
  if (sha256.empty()) return "sha256_required";
  if (!is_hex64(sha256)) return "bad_sha256";
  {
    // Testing and claiming under one lock keeps two callers from both starting.
    std::lock_guard lock(state_->mutex);
    if (state_->state == "downloading" || state_->state == "verifying") return "busy";
    state_->state = "downloading";
    state_->pct = 0;
    state_->msg.clear();
  }
  // A finished worker stays joinable, and assigning over it would terminate the program.
  if (state_->worker.joinable()) state_->worker.join();
  state_->worker = std::thread(run, state_, url, path, sha256);
  return std::nullopt;
}

nlohmann::json MediaDownloads::status() const {
  std::lock_guard lock(state_->mutex);
  nlohmann::json out = {{"state", state_->state}, {"pct", state_->pct}};
  if (!state_->msg.empty()) out["msg"] = state_->msg;
  return out;
}

}  // namespace zelvo::devsim
