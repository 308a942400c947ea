/*
 * Holds a line-based dialogue with a controller over a serial port. console_query opens the port,
 * lets it settle, drops old input, then sends the request and repeats it while feeding each read
 * to a ConsoleReplyReader. The reader joins the pieces into lines and picks out the value or the
 * device's error. read_fw_info runs the same dialogue and parses the value as JSON.
 */
#include "firmware_flash/console.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <thread>

#include "firmware_flash/line_text.hpp"
#include "platform/json/json.hpp"

namespace zelvo::firmware_flash {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kLastLineShown = 60;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would be where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string open_failure_text(const std::string& port, std::string_view error) {
  const std::string text = lower(error);
  // A plain substring search on the lowered text: "Permission denied" matches "denied" and gives
  // the busy text, while "No such file or directory" matches nothing and is passed on.
  for (std::string_view word : {"busy", "in use", "denied", "access"}) {
    if (text.find(word) != std::string::npos) return std::string(kPortBusy);
  }
  return "Couldn't open " + port + ": " + std::string(error);
}

Result<std::string> console_query(const UsbEnv& env, const std::string& port, std::string_view command,
                                  std::string_view tag) {
  const Limits& limits = env.limits;
  platform::serial::OpenOptions options;
  options.baud_rate = kConsoleBaud;
  options.read_timeout = limits.console_read;
  options.exclusive = true;
  auto opened = env.open_port(port, options);
  if (!opened) return fail(open_failure_text(port, opened.error()));
  // Closed on every way out with the unique pointer.
  platform::serial::Port& link = **opened;

  // DTR up, RTS down: the state in which a board's auto-reset circuit leaves
  // the chip running.
  (void)link.set_dtr(true);
  (void)link.set_rts(false);

  std::string request(kConsolePrefix);
  request += command;
  request += '\n';

  std::this_thread::sleep_for(limits.console_settle);
  (void)link.discard_input();
  // The clock starts after the settle pause and before the first send, so time spent sending
  // counts against the reply limit.
  const auto deadline = Clock::now() + limits.console_reply;
  // A controller that stops reading must not stretch the reply's limit: each
  // send gets what is left of it.
  auto left = [&] { return std::max(Millis::zero(), std::chrono::ceil<Millis>(deadline - Clock::now())); };
  // A failed send is not reported: the loop sends again later, and the deadline or a read error
  // ends the dialogue.
  auto send = [&] {
    if (link.write_all(as_bytes(request), left())) (void)link.flush(left());
  };
  send();

  auto next_resend = Clock::now() + limits.console_resend;
  ConsoleReplyReader reader(tag);
  std::array<std::uint8_t, kReadChunk> chunk{};

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(reader.no_reply_text());
    if (now >= next_resend) {
      send();
      // Counted from the end of the send, so a slow send does not make the next one due at once.
      // With the default limits a request goes out about every 800 ms for 6 s.
      next_resend = Clock::now() + limits.console_resend;
    }
    auto n = link.read(chunk);
    if (!n) return fail("Read from " + port + " failed: " + n.error());
    // No bytes means a quiet read, not the end; going round again checks the deadline and the
    // resend time.
    if (*n == 0) continue;
    if (auto reply = reader.take(ByteView(chunk.data(), *n))) return std::move(*reply);
  }
}

// The space in needle_ makes the tag match as a whole word: "SERIAL " does not match a line with
// "SERIALS 5".
ConsoleReplyReader::ConsoleReplyReader(std::string_view tag) : tag_(tag), needle_(std::string(tag) + ' ') {}

// A line may arrive in pieces. After "ZELVO SER" there is no newline, so the text waits in
// buffer_; "IAL 42\r\n" completes it, trimming removes the "\r", and the value is "42".
std::optional<Result<std::string>> ConsoleReplyReader::take(ByteView bytes) {
  received_ += bytes.size();
  buffer_ += decode_utf8_lossy(bytes);
  for (auto feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n')) {
    std::string line(trim_unicode(std::string_view(buffer_).substr(0, feed)));
    buffer_.erase(0, feed + 1);
    if (line.empty()) continue;
    // Kept before the prefix test, so no_reply_text can quote a line of any kind. rest is a view
    // into this member, which must stay unchanged while rest is used.
    last_line_ = std::move(line);
    if (!last_line_.starts_with(kConsolePrefix)) continue;
    const std::string_view rest = std::string_view(last_line_).substr(kConsolePrefix.size());
    if (rest.starts_with(needle_)) {
      const std::string_view value = trim_unicode(rest.substr(needle_.size()));
      if (!value.empty()) return std::string(value);
    } else if (rest.starts_with("ERR")) {
      return fail("Device error: " + std::string(rest));
    }
  }
  return std::nullopt;
}

std::string ConsoleReplyReader::no_reply_text() const {
  if (received_ == 0) return std::string(kConsoleSilent);
  return "Got " + std::to_string(received_) + " bytes but no 'ZELVO " + tag_ +
         "' reply (last line: " + quote_escaped(first_chars(last_line_, kLastLineShown)) +
         "). The firmware may be too old to support this command.";
}

Result<FwInfo> read_fw_info(const UsbEnv& env, const std::string& port) {
  auto value = console_query(env, port, "GETFWINFO", "FWINFO");
  if (!value) return fail(value.error());
  return fw_info_from_reply(*value);
}

Result<FwInfo> fw_info_from_reply(const std::string& value) {
  auto read = platform::json::parse_outside(value);
  if (!read) return fail("Bad FWINFO JSON: " + read.error() + " (" + value + ")");
  const nlohmann::json parsed = std::move(*read);
  // Lenient on purpose of the reply's shape: {"version":" 1.2 ","variant":3} gives version "1.2"
  // and two empty texts, and a top level that is no object gives three empty ones. Malformed JSON
  // alone is an error.
  auto member = [&](const char* key) -> std::string {
    if (!parsed.is_object()) return {};
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) return {};
    return std::string(trim_unicode(it->get_ref<const std::string&>()));
  };
  return FwInfo{member("version"), member("variant"), member("serial")};
}

// ordered_json keeps insertion order; the plain json type would sort the keys and put serial
// first.
nlohmann::ordered_json to_json(const FwInfo& info) {
  nlohmann::ordered_json out;
  out["version"] = info.version;
  out["variant"] = info.variant;
  out["serial"] = info.serial;
  return out;
}

}  // namespace zelvo::firmware_flash
