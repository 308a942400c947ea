// Reads any bytes as what the controller's USB console prints after a query.
// The first byte picks the reply awaited (FWINFO or SERIAL) and how many bytes
// each read of the port delivers; the rest is the output. The reader answers
// a value (one line's rest, trimmed, not empty), a device error, or nothing;
// ASCII output gives the same answer however the reads cut it (each read is
// decoded on its own, so a character cut between two reads is lost); a FWINFO value
// reads as the three fields or the one "Bad FWINFO JSON: " failure.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "firmware_flash/console.hpp"
#include "platform/common/bytes.hpp"
#include "platform/encoding/utf8.hpp"

namespace {

namespace ff = zelvo::firmware_flash;
using zelvo::ByteView;

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<zelvo::Result<std::string>> read_all(std::string_view tag, ByteView output, std::size_t per_read) {
  ff::ConsoleReplyReader reader(tag);
  while (!output.empty()) {
    const std::size_t n = output.size() < per_read ? output.size() : per_read;
    if (auto reply = reader.take(output.first(n))) return reply;
    output = output.subspan(n);
  }
  check(!reader.no_reply_text().empty());
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view tag = data[0] & 1 ? "FWINFO" : "SERIAL";
  const std::size_t per_read = 1 + (data[0] >> 1);
  const ByteView output(data + 1, size - 1);

  const auto reply = read_all(tag, output, per_read);
  bool ascii = true;
  for (const std::uint8_t byte : output) ascii = ascii && byte < 0x80;
  if (ascii) check(read_all(tag, output, output.size() + 1) == reply);
  if (!reply) return 0;
  if (!*reply) {
    check(reply->error().starts_with("Device error: ERR"));
    return 0;
  }
  const std::string& value = **reply;
  check(!value.empty() && value.find('\n') == std::string::npos);
  check(zelvo::platform::encoding::is_valid_utf8(value));
  if (tag == "FWINFO") {
    const auto info = ff::fw_info_from_reply(value);
    if (!info) {
      check(info.error().starts_with("Bad FWINFO JSON: "));
    } else {
      check(zelvo::platform::encoding::is_valid_utf8(info->version) &&
            zelvo::platform::encoding::is_valid_utf8(info->variant) &&
            zelvo::platform::encoding::is_valid_utf8(info->serial));
    }
  }
  return 0;
}
