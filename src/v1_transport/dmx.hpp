#pragma once

#include <optional>
#include <string_view>

#include "platform/common/bytes.hpp"

namespace zelvo::v1_transport {

// The real-time frame of DMX_COLOR, DMX_DIM, DMX_FADE, DMX_STROBE or DMX_FX_OFF.
// `name` is the upper-cased command name, `text` the whole trimmed command text
// (name included). None for any other name, too few arguments, or an argument
// that does not parse; the caller then sends the command as an ordinary request.
std::optional<Bytes> encode_dmx_realtime(std::string_view name, std::string_view text);

// The strobe rate as the device takes it: fraction dropped, negative values 0,
// anything from 255 up (infinity included) 255, NaN 255.
std::uint8_t strobe_rate_byte(double rate);

}  // namespace zelvo::v1_transport
