/*
 * Turns a prompt into an MP3 by one POST to the sound service, then saves the bytes and returns
 * them in base64. generate_sound runs the steps in a row and stops at the first failure, which it
 * returns as a Result error. The helpers build the JSON body, translate a refusal into a message
 * and write the file under a name not yet taken. Nothing touches the disk until the complete audio
 * has arrived, so a refused or broken answer leaves no file behind.
 */
#include "lib/cloud/sound_generation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "lib/cloud/api_origin.hpp"
#include "lib/cloud/prompt_policy.hpp"
#include "lib/cloud/records.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/http/client.hpp"
#include "platform/http/messages.hpp"
#include "platform/json/json.hpp"

namespace zelvo::lib::cloud {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

constexpr double kPromptInfluence = 0.3;
// Names tried after a taken one before giving up: far more generations than
// can finish within one burst.
constexpr int kNameAttempts = 1000;

// The duration as the single-precision value it was given in: 0.1 goes out as
// 0.1, not as the double nearest to the float 0.1.
Record duration_number(float seconds) {
  // The shortest text that identifies a float has at most 9 significant digits, so even
  // "-1.17549435e-38" takes 15 characters. That leaves room for the terminator strtod needs, which
  // to_chars does not write.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, seconds);
  *written.ptr = '\0';
  // Widening 0.1f directly would give about 0.10000000149. Going through the text "0.1" gives the
  // double that prints as 0.1 again.
  return Record(std::strtod(text, nullptr));
}

std::string request_body(const std::string& framed, std::optional<float> duration_seconds) {
  Record body = Record::object();
  // Without a duration the key is left out altogether; no null or 0 is sent in its place.
  if (duration_seconds) body["duration_seconds"] = duration_number(*duration_seconds);
  body["prompt_influence"] = kPromptInfluence;
  body["text"] = framed;
  return platform::json::dump_record(body);
}

// The text for the user of a refused generation.
std::string refusal_text(const http::Response& response) {
  // A body that broke off counts as empty. It then yields no JSON object, and the message falls
  // back to the HTTP status.
  const std::string body =
      response.body_state == http::BodyState::complete ? std::string(as_text(response.body)) : std::string();
  const Json reply = platform::json::parse_outside(body).value_or(Json());
  const Json* detail = nullptr;
  if (reply.is_object()) {
    const auto it = reply.find("detail");
    // Points into `reply`, so it is valid only while `reply` lives. A "detail" that is a plain
    // string or an array leaves it null and leads to the status message.
    if (it != reply.end() && it->is_object()) detail = &*it;
  }
  if (detail != nullptr) {
    const auto code = detail->find("code");
    if (code != detail->end() && code->is_string()) {
      const auto& c = code->get_ref<const std::string&>();
      if (c == "unauthorized" || c == "invalid_api_key") return "API key is invalid. Check ELEVEN_LABS_API_KEY in .env.";
      if (c == "text_too_long") return "Your prompt is too long. Please shorten it and try again.";
      if (c == "quota_exceeded" || c == "too_many_requests") {
        return "Generation limit reached. Please try again in a moment.";
      }
      if (c == "content_policy_violation") {
        return "This prompt violates content policy. Please keep sound effects Halloween or horror themed.";
      }
    }
    // Reached when the code is absent, not text or not one of those above.
    // {"detail":{"code":"other","message":"Try later"}} gives "Try later".
    const auto message = detail->find("message");
    if (message != detail->end() && message->is_string()) return message->get<std::string>();
  }
  return "Generation failed (HTTP " + http::status_text(response.status) + ").";
}

std::string errno_text(int error) { return std::generic_category().message(error); }

struct SavedFile {
  fs::path path;
  std::string filename;
};

// Writes `audio` to a file of its own under `dir`, never over another file.
Result<SavedFile> save_new_file(const fs::path& dir, std::int64_t ms, ByteView audio) {
  // With ms = 5000 the names run from effect_5000.mp3 to effect_5999.mp3.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    SavedFile saved;
    saved.filename = "effect_" + std::to_string(ms + attempt) + ".mp3";
    saved.path = dir / saved.filename;
    // O_EXCL makes the existence check and the creation one step, so two processes cannot both
    // obtain the same name. Testing for the file first would leave a gap between them.
    const int fd = ::open(saved.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Just a taken name is worth another attempt; an error such as a missing permission is
      // reported at once.
      if (errno == EEXIST) continue;
      return fail(errno_text(errno));
    }
    std::size_t done = 0;
    // write() may accept fewer bytes than asked: of 10 bytes it may take 4, and the next round
    // offers the remaining 6. Empty audio skips the loop and leaves an empty file.
    while (done < audio.size()) {
      const ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before the cleanup, because close and unlink may overwrite errno and hide the real
        // cause.
        const int error = errno;
        ::close(fd);
        ::unlink(saved.path.c_str());
        return fail(errno_text(error));
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so this result counts too; the file
    // is removed instead of being returned as saved.
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(saved.path.c_str());
      return fail(errno_text(error));
    }
    return saved;
  }
  return fail(errno_text(EEXIST));
}

}  // namespace

std::optional<std::string> sound_api_key_from_environment() {
  // The copy into a std::string supplies the terminator getenv needs, which a string_view does not
  // promise.
  const char* value = std::getenv(std::string(kSoundApiKeyVariable).c_str());
  if (value == nullptr) return std::nullopt;
  std::string key(value);
  // The lossy conversion alters a text only where it is not valid UTF-8, so any difference reveals
  // an invalid key.
  if (http::utf8_lossy(as_bytes(key)) != key) return std::nullopt;
  return key;
}

ApiConfig sound_generation_config() {
  ApiConfig config;
  config.origin = sound_generation_origin();
  config.http = client_defaults();
  // Has to follow the assignment of client_defaults(), which replaces the whole http member and
  // would undo it.
  config.http.https_only = true;
  return config;
}

asio::awaitable<Result<Record>> generate_sound(std::optional<std::string> api_key, std::string prompt,
                                               std::optional<float> duration_seconds,
                                               Result<fs::path> data_dir, SoundGenerationOptions options) {
  if (!api_key) co_return fail(std::string(kSoundApiKeyMissing));
  auto framed = validate_and_frame_studio_prompt(prompt);
  if (!framed) co_return fail(framed.error());

  const std::string body = request_body(*framed, duration_seconds);
  http::Request request;
  request.method = http::Method::post;
  request.url = options.service.origin + "/v1/sound-generation";
  // Moves the key out, so api_key must not be used after this point.
  request.headers.push_back({"xi-api-key", std::move(*api_key)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = Bytes(body.begin(), body.end());
  // The body is needed either way: as audio on success, and for the reason in refusal_text
  // otherwise.
  request.read_body = http::ReadBody::always;
  const http::Client client(options.service.http);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(response.error());
  if (!response->success()) co_return fail(refusal_text(*response));
  // Comes after the status check, so a refusal with a broken body still gets its status message.
  // On success, a partial body must stop here or truncated audio would be saved.
  if (response->body_state != http::BodyState::complete) co_return fail(std::string(http::kDecodeError));

  if (!data_dir) co_return fail(data_dir.error());
  const fs::path dir = *data_dir / "generated";
  std::error_code ec;
  // A directory that already exists is not an error, so this runs on every generation.
  fs::create_directories(dir, ec);
  if (ec) co_return fail(ec.message());

  const auto since_epoch = options.clock().time_since_epoch();
  // Without the lower bound, a clock 5 ms before the epoch would name the file effect_-5.mp3.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // Writes the received bytes; the base64 text below is made from the same buffer, so the file is
  // not read back.
  auto saved = save_new_file(dir, ms, response->body);
  if (!saved) co_return fail(saved.error());

  co_return write_record(ElevenLabsResult{
      .audio_b64 = platform::encoding::base64_encode(response->body),
      .temp_path = http::utf8_lossy(as_bytes(saved->path.string())),
      .filename = std::move(saved->filename),
  });
}

}  // namespace zelvo::lib::cloud
