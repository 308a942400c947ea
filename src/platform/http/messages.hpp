#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"

namespace zelvo::platform::http {

// The client's own failure texts; the front end and other modules see them unchanged.

// The client or the request cannot be built (bad URL, a header value with a line break…).
inline constexpr std::string_view kBuilderError = "builder error";
// A passing answer whose body is missing, cut short or not of the expected shape.
inline constexpr std::string_view kDecodeError = "error decoding response body";

// "builder error for url (…)": a URL refused before anything is sent.
std::string builder_error(std::string_view url);
// "error sending request for url (…)": no connection, TLS failure, connection
// lost or stalled before the answer's head.
std::string sending_error(std::string_view url);
// "error following redirect for url (…)": too many redirects, or one to a URL
// that may not be followed.
std::string redirect_error(std::string_view url);

// "the answer from {url} is larger than 256 MiB, more than any catalogue,
// firmware or media file, so it was not read" (the size in bytes when it is no
// whole number of MiB): a body past the client's cap.
std::string body_too_large_error(std::string_view url, std::uint64_t limit);

// "404 Not Found"; a code without a standard reason phrase gives
// "599 <unknown status code>".
std::string status_text(int status);

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace zelvo::platform::http
