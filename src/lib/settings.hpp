#pragma once

#include <string>

namespace zelvo::lib::settings {

// Origin of the signed update feed (HTTPS). Setting: ZELVO_UPDATE_ORIGIN.
std::string update_origin();

}  // namespace zelvo::lib::settings
