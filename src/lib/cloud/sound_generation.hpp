#pragma once

// AI sound-effect generation: a description screened and framed by the studio
// policy, sent to the sound-generation service with its key, the returned MP3
// kept under the application data directory's "generated" folder and handed
// back in base64. The key is only ever put in the request header: never logged,
// never part of an answer.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cloud/account_api.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lib::cloud {

inline constexpr std::string_view kSoundApiKeyVariable = "ELEVEN_LABS_API_KEY";
inline constexpr std::string_view kSoundApiKeyMissing = "ELEVEN_LABS_API_KEY not set in .env";

// The key from the environment; none when unset or not valid UTF-8. An empty
// value is a key like any other.
std::optional<std::string> sound_api_key_from_environment();

// The service origin setting, HTTPS only, over client_defaults().
ApiConfig sound_generation_config();

struct SoundGenerationOptions {
  ApiConfig service = sound_generation_config();
  // Names the file; a clock before 1970 counts as 0.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// ElevenLabsResult {audio_b64, temp_path, filename}. In order: the key
// (kSoundApiKeyMissing), the policy's refusal, the request, the service's
// refusal mapped to a text for the user, then the file. The file is
// "effect_{ms}.mp3", created exclusively: when that name is taken (two
// generations in one millisecond), the next millisecond's name is tried, so no
// generation ever replaces another's file. `data_dir` is only looked at once
// the service has answered with the audio.
asio::awaitable<Result<Record>> generate_sound(std::optional<std::string> api_key, std::string prompt,
                                               std::optional<float> duration_seconds,
                                               Result<std::filesystem::path> data_dir,
                                               SoundGenerationOptions options = {});

}  // namespace zelvo::lib::cloud
