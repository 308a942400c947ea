#pragma once

// The parts of serving the embedded page that need no web view: which requests
// are ours, the path to look up, the content type to announce.

#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::platform::shell {

// The URI scheme and host the page is served from: app://localhost/index.html.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";

// "app://localhost/" + page
std::string page_uri(std::string_view page);

// True when the URI is one of the pages the shell serves (the bridge answers
// only those).
bool is_page_uri(std::string_view uri);

// The decoded path of a request ("/assets/a%20b.js" -> "/assets/a b.js"). A
// malformed escape, or one that decodes to a NUL byte, is an error.
Result<std::string> decode_request_path(std::string_view raw_path);

// The media type without its parameters ("text/html; charset=utf-8" -> "text/html").
std::string_view mime_type_of(std::string_view content_type);

}  // namespace zelvo::platform::shell
