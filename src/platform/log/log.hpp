#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelvo::platform::log {

enum class Stream { out, err };

// Writes "[tag] message" as one line. Line breaks inside the message are
// written as the two characters "\n" so that a line never splits; whole lines
// from different threads never interleave.
void line(Stream stream, std::string_view tag, std::string_view message);

inline void out(std::string_view tag, std::string_view message) { line(Stream::out, tag, message); }
inline void err(std::string_view tag, std::string_view message) { line(Stream::err, tag, message); }

// The placeholder written in place of anything secret.
inline constexpr std::string_view kRedacted = "<redacted>";

// The body as it may appear in a log line: the placeholder when it carries a secret.
inline std::string_view redact_if(bool carries_secret, std::string_view body) {
  return carries_secret ? kRedacted : body;
}

// Lets tests capture lines instead of writing them; an empty function restores
// the standard streams. The sink receives the finished line without its line feed.
using Sink = std::function<void(Stream, std::string_view)>;
void set_sink(Sink sink);

// "[tag] message" with line breaks escaped, as `line` writes it.
std::string format_line(std::string_view tag, std::string_view message);

}  // namespace zelvo::platform::log
