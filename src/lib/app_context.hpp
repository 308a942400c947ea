#pragma once

#include <string_view>

#include "platform/shell/shell.hpp"

namespace zelvo::lib {

inline constexpr std::string_view kProductName = "Zelvo Control Voduro";
inline constexpr std::string_view kVersion = "0.1.25";
inline constexpr std::string_view kIdentifier = "com.zelvo.controlcenter";
inline constexpr std::string_view kUpdatePathTemplate = "app/update/{{target}}/{{arch}}/{{current_version}}";

// The compiled-in application context: identity, the main window, the updater's
// configuration, the page's permissions and the embedded front-end files.
platform::shell::AppContext application_context();

}  // namespace zelvo::lib
