#pragma once

#include <string_view>

namespace zelvo::platform::assets {

// The content type a file of the front end is served with, by its extension
// (case-insensitive); "application/octet-stream" for anything else. Text types
// name their charset so the web view never guesses one.
std::string_view content_type_for(std::string_view path);

}  // namespace zelvo::platform::assets
