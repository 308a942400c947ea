// Opens LAN frames from a controller with a fixed key and reads what opens as
// the acknowledgement's JSON, as the command lane does. The first byte picks
// the input's form:
//   even: the rest is a frame as received. It fails with the first check its
//         bytes break (length, version, direction, tag), or opens to a
//         plaintext that, sealed again under the same counter, gives back the
//         very same frame.
//   odd:  the rest is a counter (8 bytes, little-endian), a byte position and
//         a plaintext; the controller's frame of it opens to the plaintext,
//         while the application's own direction and any one changed byte are
//         refused.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lan_client/frame.hpp"
#include "lan_client/internal.hpp"
#include "platform/common/bytes.hpp"

namespace {

namespace lan = zelvo::lan_client;
using zelvo::ByteView;
using zelvo::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

lan::Key fixed_key() {
  lan::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

std::string expected_error(ByteView frame) {
  if (frame.size() < lan::kMinFrameSize) return "frame too short";
  if (frame[0] != lan::kFrameVersion) {
    static const char digits[] = "0123456789abcdef";
    return std::string("unexpected protocol version 0x") + digits[frame[0] >> 4] + digits[frame[0] & 0xF];
  }
  if (frame[1] != static_cast<std::uint8_t>(lan::Direction::device_to_app)) {
    return "unexpected direction byte on inbound frame";
  }
  return "AES-GCM auth failed \u2014 frame dropped";
}

// What the lane does with an opened acknowledgement: one JSON value, or the
// reader's complaint.
void read_ack(const Bytes& plaintext) {
  auto ack = lan::internal::parse_json(plaintext);
  if (!ack) check(!ack.error().empty());
}

void open_received(const lan::Key& key, ByteView frame) {
  auto opened = lan::open(key, frame);
  if (!opened) {
    check(opened.error() == expected_error(frame));
    return;
  }
  check(expected_error(frame).starts_with("AES-GCM"));
  check(opened->size() + lan::kMinFrameSize == frame.size());
  auto again = lan::seal_frame(key, lan::Direction::device_to_app, lan::frame_counter(frame), *opened);
  check(again && Bytes(frame.begin(), frame.end()) == *again);
  read_ack(*opened);
}

void seal_and_open(const lan::Key& key, ByteView input) {
  if (input.size() < 9) return;
  std::uint64_t counter = 0;
  for (int i = 7; i >= 0; --i) counter = counter << 8 | input[i];
  const std::size_t position = input[8];
  const ByteView plaintext = input.subspan(9);

  auto frame = lan::seal_frame(key, lan::Direction::device_to_app, counter, plaintext);
  check(frame && frame->size() == lan::sealed_size(plaintext.size()) && lan::frame_counter(*frame) == counter);
  auto opened = lan::open(key, *frame);
  check(opened && *opened == Bytes(plaintext.begin(), plaintext.end()));

  auto own = lan::open_frame(key, lan::Direction::app_to_device, *frame);
  check(!own && own.error() == "unexpected direction byte on inbound frame");

  Bytes changed = *frame;
  changed[position % changed.size()] ^= 0x01;
  auto tampered = lan::open(key, changed);
  check(!tampered && tampered.error() == expected_error(changed));
  read_ack(*opened);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const lan::Key key = fixed_key();
  const ByteView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    open_received(key, rest);
  } else {
    seal_and_open(key, rest);
  }
  return 0;
}
