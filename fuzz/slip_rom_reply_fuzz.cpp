// Feeds any byte stream from the serial port through the SLIP decoder and reads
// every packet it yields as a ROM bootloader reply, as the flasher does. Each
// packet is non-empty and, framed again, decodes to itself alone; a reply keeps
// exactly the data its header declares, and its status is found exactly when
// the data holds the answer and the two status bytes after it.

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "firmware_flash/rom_protocol.hpp"
#include "firmware_flash/slip.hpp"
#include "platform/common/bytes.hpp"

namespace {

namespace flash = zelvo::firmware_flash;
using zelvo::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t declared_size(const Bytes& packet) { return static_cast<std::size_t>(packet[2] | packet[3] << 8); }

void read_reply(const Bytes& packet) {
  auto reply = flash::rom::decode_reply(packet);
  if (!reply) {
    check(!reply.error().empty());
    check(packet.size() < 8 || packet[0] != 0x01 || packet.size() != 8 + declared_size(packet));
    return;
  }
  check(packet[0] == 0x01 && reply->op == packet[1]);
  check(reply->data.size() == declared_size(packet));
  check(Bytes(packet.begin() + 8, packet.end()) == reply->data);
  // The answers the flasher reads before the status: none, a register, an MD5 in hex.
  for (std::size_t answer : {0, 4, 32}) {
    auto status = flash::rom::reply_status(*reply, answer);
    check(status.has_value() == (reply->data.size() >= answer + 2));
    if (status) {
      check(status->status == reply->data[answer] && status->error == reply->data[answer + 1]);
      check(!flash::rom::error_text(status->error).empty());
    }
  }
  if (const auto* chip = flash::rom::chip_for_magic(reply->value)) check(!chip->name.empty());
  if (auto size = flash::rom::flash_size_from_jedec(reply->value & 0xFFFFFF)) {
    check(*size >= 256 * 1024 && *size <= 256u * 1024 * 1024 && (*size & (*size - 1)) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  flash::slip::Decoder decoder;
  for (std::size_t i = 0; i < size; ++i) {
    std::optional<Bytes> packet = decoder.feed(data[i]);
    if (!packet) continue;
    check(!packet->empty());

    flash::slip::Decoder again;
    std::optional<Bytes> same;
    int yielded = 0;
    for (std::uint8_t byte : flash::slip::encode(*packet)) {
      if (auto out = again.feed(byte)) {
        same = std::move(out);
        ++yielded;
      }
    }
    check(yielded == 1 && same == packet);

    read_reply(*packet);
  }
  return 0;
}
