#pragma once

#include <string>
#include <string_view>

namespace zelvo::lib::cloud {

inline constexpr std::string_view kDefaultApiOrigin = "https://api.zelvo.example";
inline constexpr std::string_view kDefaultSoundCatalogueOrigin = "https://sounds.zelvo.example";
inline constexpr std::string_view kDefaultSoundGenerationOrigin = "https://api.elevenlabs.io";

// The account API's origin (scheme, host, optional port; no trailing slash):
// the setting ZELVO_API_ORIGIN, else kDefaultApiOrigin. It also serves the
// adoption API under "/v1" and the firmware catalogue.
std::string api_origin();

// A PEM file of certificate authorities the account API client trusts besides
// the system's store: the setting ZELVO_API_CA_FILE, else empty (none).
// End-to-end runs serve the firmware catalogue on loopback with a test CA.
std::string api_ca_file();

// The public sound-file catalogue, "/mp3/files.json" under it: the setting
// ZELVO_SOUND_CATALOGUE_ORIGIN, else kDefaultSoundCatalogueOrigin. Plain HTTP
// is allowed (nothing secret goes there); the front end plays the files from
// the same origin.
std::string sound_catalogue_origin();

// The sound-generation service: the setting ZELVO_SOUND_GENERATION_ORIGIN,
// else kDefaultSoundGenerationOrigin. HTTPS only, as its key travels in a header.
std::string sound_generation_origin();

}  // namespace zelvo::lib::cloud
