// Opens any sequence of frames on one channel with a fixed key. The input is a
// run of records: one length byte, one associated-data byte, then that many
// frame bytes (a record cut short ends the run). Whatever arrives, open either
// gives exactly the frame's plaintext and moves rx_next just past its counter,
// or fails with the error the frame calls for and leaves the channel as it was;
// rx_next never goes back and a frame once opened never opens again.

#include <cstdint>
#include <cstdlib>

#include "adoption/channel/secure_channel.hpp"
#include "platform/common/bytes.hpp"

namespace {

namespace channel = zelvo::adoption::channel;

channel::SecureChannel fixed_channel() {
  channel::ChannelKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  channel::PublicKey client_pub, server_pub;
  client_pub.fill(0xC1);
  server_pub.fill(0x5E);
  channel::ChannelNonce nonce{};
  return channel::SecureChannel(key, client_pub, server_pub, nonce, false);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = channel::ChannelError::Kind;
  channel::SecureChannel ch = fixed_channel();
  const zelvo::ByteView input(data, size);

  std::size_t p = 0;
  while (size - p >= 2) {
    const std::size_t len = input[p];
    const std::uint8_t aad = input[p + 1];
    p += 2;
    if (size - p < len) break;
    const zelvo::ByteView frame = input.subspan(p, len);
    p += len;

    const std::uint32_t before = ch.rx_next();
    auto opened = ch.open(aad, frame);
    if (opened) {
      check(frame.size() >= channel::kMinSealedFrame);
      check(opened->size() == frame.size() - channel::kSealOverhead);
      const std::uint32_t counter = (std::uint32_t{frame[0]} << 24) |
                                    (std::uint32_t{frame[1]} << 16) |
                                    (std::uint32_t{frame[2]} << 8) | frame[3];
      check(counter >= before && counter != channel::kCounterLimit);
      check(ch.rx_next() == counter + 1);
      auto again = ch.open(aad, frame);
      check(!again && again.error().kind == Kind::Replay);
    } else {
      const auto& e = opened.error();
      check(ch.rx_next() == before);
      check(!e.display().empty());
      if (frame.size() < channel::kMinSealedFrame) {
        check(e.kind == Kind::TooShort && e.len == frame.size());
      } else {
        check(e.kind == Kind::Replay || e.kind == Kind::AuthFailed ||
              e.kind == Kind::CounterExhausted);
        if (e.kind == Kind::Replay) check(e.counter < before && e.rx_next == before);
      }
    }
    check(ch.tx_counter() == 0);
  }
  return 0;
}
