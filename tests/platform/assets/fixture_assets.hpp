#pragma once

#include <span>

#include "platform/assets/assets.hpp"

namespace zelvo::platform::assets::testing {

// The table the embedding tool generates from tests/platform/assets/fixture.
std::span<const EmbeddedAsset> fixture_assets();

}  // namespace zelvo::platform::assets::testing
