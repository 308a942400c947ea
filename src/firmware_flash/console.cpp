#include "firmware_flash/console.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <thread>

#include "firmware_flash/line_text.hpp"

namespace zelvo::firmware_flash {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kLastLineShown = 60;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string open_failure_text(const std::string& port, std::string_view error) {
  const std::string text = lower(error);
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
  const auto deadline = Clock::now() + limits.console_reply;
  // A controller that stops reading must not stretch the reply's limit: each
  // send gets what is left of it.
  auto left = [&] { return std::max(Millis::zero(), std::chrono::ceil<Millis>(deadline - Clock::now())); };
  auto send = [&] {
    if (link.write_all(as_bytes(request), left())) (void)link.flush(left());
  };
  send();

  std::string needle(tag);
  needle += ' ';
  auto next_resend = Clock::now() + limits.console_resend;
  std::size_t received = 0;
  std::string buffer;
  std::string last_line;
  std::array<std::uint8_t, kReadChunk> chunk{};

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (received == 0) return fail(std::string(kConsoleSilent));
      return fail("Got " + std::to_string(received) + " bytes but no 'ZELVO " + std::string(tag) +
                  "' reply (last line: " + quote_escaped(first_chars(last_line, kLastLineShown)) +
                  "). The firmware may be too old to support this command.");
    }
    if (now >= next_resend) {
      send();
      next_resend = Clock::now() + limits.console_resend;
    }
    auto n = link.read(chunk);
    if (!n) return fail("Read from " + port + " failed: " + n.error());
    if (*n == 0) continue;
    received += *n;
    buffer += decode_utf8_lossy(ByteView(chunk.data(), *n));

    for (auto feed = buffer.find('\n'); feed != std::string::npos; feed = buffer.find('\n')) {
      const std::string line(trim_unicode(std::string_view(buffer).substr(0, feed)));
      buffer.erase(0, feed + 1);
      if (line.empty()) continue;
      last_line = line;
      if (!line.starts_with(kConsolePrefix)) continue;
      const std::string_view rest = std::string_view(line).substr(kConsolePrefix.size());
      if (rest.starts_with(needle)) {
        const std::string_view value = trim_unicode(rest.substr(needle.size()));
        if (!value.empty()) return std::string(value);
      } else if (rest.starts_with("ERR")) {
        return fail("Device error: " + std::string(rest));
      }
    }
  }
}

Result<FwInfo> read_fw_info(const UsbEnv& env, const std::string& port) {
  auto value = console_query(env, port, "GETFWINFO", "FWINFO");
  if (!value) return fail(value.error());
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*value);
  } catch (const nlohmann::json::exception& e) {
    return fail("Bad FWINFO JSON: " + std::string(e.what()) + " (" + *value + ")");
  }
  auto member = [&](const char* key) -> std::string {
    if (!parsed.is_object()) return {};
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) return {};
    return std::string(trim_unicode(it->get_ref<const std::string&>()));
  };
  return FwInfo{member("version"), member("variant"), member("serial")};
}

nlohmann::ordered_json to_json(const FwInfo& info) {
  nlohmann::ordered_json out;
  out["version"] = info.version;
  out["variant"] = info.variant;
  out["serial"] = info.serial;
  return out;
}

}  // namespace zelvo::firmware_flash
