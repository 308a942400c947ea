#pragma once

// The device service's limits from the bridge's arguments: each
// "--limit <name>=<milliseconds>" sets one field of `Limits` by its name
// ("secure_reply=800"); legacy_reply_bytes takes bytes.

#include <string_view>

#include "device_service/device_service.hpp"
#include "platform/common/result.hpp"

namespace zelvo::harness {

Status set_limit(device_service::Limits& limits, std::string_view assignment);

}  // namespace zelvo::harness
