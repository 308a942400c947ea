#include "platform/log/log.hpp"

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/encoding/utf8.hpp"

namespace zelvo::platform::log {
namespace {

std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& text, unsigned char byte) {
  text += kHexDigits[byte >> 4];
  text += kHexDigits[byte & 0x0F];
}

}  // namespace

// Messages carry text from the network (mDNS names, device replies): a control
// character reaching a terminal could move the cursor, recolour or retitle it,
// or hide what came before. C0 controls, DEL, the C1 controls (as UTF-8 and as
// the bare bytes an 8-bit terminal would obey) and every other byte that is not
// valid UTF-8 are written as escapes instead.
std::string format_line(std::string_view tag, std::string_view message) {
  std::string text;
  text.reserve(tag.size() + message.size() + 3);
  text += '[';
  text += tag;
  text += "] ";
  while (!message.empty()) {
    const std::size_t length = encoding::utf8_sequence_length(message);
    const auto c = static_cast<unsigned char>(message[0]);
    if (length == 0) {
      text += "\\x";
      append_hex(text, c);
      message.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      if (c == '\n') {
        text += "\\n";
      } else if (c == '\r') {
        text += "\\r";
      } else if (c == '\t') {
        text += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        text += "\\x";
        append_hex(text, c);
      } else {
        text += static_cast<char>(c);
      }
    } else if (c == 0xC2 && static_cast<unsigned char>(message[1]) < 0xA0) {
      text += "\\u{";
      append_hex(text, static_cast<unsigned char>(message[1]));
      text += '}';
    } else {
      text.append(message.substr(0, length));
    }
    message.remove_prefix(length);
  }
  return text;
}

void line(Stream stream, std::string_view tag, std::string_view message) {
  std::string text = format_line(tag, message);
  std::lock_guard lock(write_mutex());
  if (auto& s = sink()) {
    s(stream, text);
    return;
  }
  text += '\n';
  std::FILE* f = stream == Stream::err ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void set_sink(Sink s) {
  std::lock_guard lock(write_mutex());
  sink() = std::move(s);
}

}  // namespace zelvo::platform::log
