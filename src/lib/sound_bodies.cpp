// AI sound-effect generation: the key from the environment, the file under
// the application data directory.

#include <utility>

#include "lib/cloud/sound_generation.hpp"
#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {

asio::awaitable<Result<Json>> elevenlabs_generate_sound(AppHandlePtr app, std::string prompt,
                                                        std::optional<float> duration_seconds) {
  // Read at each call: the key may have been added to the environment since start.
  auto key = cloud::sound_api_key_from_environment();
  auto data_dir = app->app_data_dir();
  cloud::SoundGenerationOptions options;
  co_return co_await cloud::generate_sound(std::move(key), std::move(prompt), duration_seconds, std::move(data_dir),
                                           std::move(options));
}

}  // namespace zelvo::lib::commands
