#pragma once

// The LAN key as the Bluetooth device service pushes it to a controller.

#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::lib {

// With no text: a new key of 32 bytes from the system's secure random source.
// With a text: the key it holds, white space at both ends removed, which must be
// canonical padded standard base64 of exactly 32 bytes. Either way the answer is
// the key's canonical 44-character text. Fails with "Could not generate a LAN key
// from the system RNG: {error}", "Invalid LAN key: not valid base64." or "Invalid
// LAN key: decoded to {n} bytes, expected exactly 32.".
Result<std::string> normalize_lan_key(std::optional<std::string_view> text);

}  // namespace zelvo::lib
