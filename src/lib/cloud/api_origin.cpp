/*
 * Works out service origins from environment variables with built-in fallbacks, reading them anew
 * on each call; the CA file path comes from a test hook instead.
 */
#include "lib/cloud/api_origin.hpp"

#include <cstdlib>

#include "lib/test_hooks.hpp"

namespace zelvo::lib::cloud {
namespace {

std::string origin_setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset. The fallback is chosen before trimming, so a value
  // of slashes alone ends up empty.
  std::string origin = value != nullptr && *value != '\0' ? value : std::string(fallback);
  // Paths are appended with their own leading slash.
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

std::string api_origin() { return origin_setting("ZELVO_API_ORIGIN", kDefaultApiOrigin); }

std::string api_ca_file() { return test_hook(kApiCaFileHook).value_or(std::string()); }

std::string sound_catalogue_origin() {
  return origin_setting("ZELVO_SOUND_CATALOGUE_ORIGIN", kDefaultSoundCatalogueOrigin);
}

std::string sound_generation_origin() {
  return origin_setting("ZELVO_SOUND_GENERATION_ORIGIN", kDefaultSoundGenerationOrigin);
}

}  // namespace zelvo::lib::cloud
