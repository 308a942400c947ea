/*
 * Seals and opens single AES-GCM frames and chooses the counter that keeps their nonces apart. A
 * frame starts with a version byte, a direction byte and the counter in little-endian order,
 * followed by the sealed data; direction and counter also form the nonce, so the receiver rebuilds
 * it from the header. Sealing draws a counter from the clock, lets the key's mark raise it if
 * there is one, and then encrypts. The last counter is one atomic shared by all keys and threads,
 * and it only moves up.
 */
#include "lan_client/frame.hpp"

#include <chrono>
#include <cstdio>

#include "lan_client/counter_marks.hpp"
#include "platform/crypto/aes_gcm.hpp"

namespace zelvo::lan_client {
namespace {

namespace crypto = platform::crypto;

// Leaves room for 1,048,576 counters in each millisecond.
constexpr int kMillisecondShift = 20;

std::atomic<std::uint64_t>& last_counter() {
  static std::atomic<std::uint64_t> last{0};
  return last;
}

// A clock set before 1970 counts as 0; cast as it is, a negative value would become a huge
// counter.
std::uint64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void put_le64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The direction byte keeps the two sides' nonces different even when their counters are equal.
// Bytes 1 to 3 stay zero.
crypto::Nonce12 nonce_for(std::uint8_t direction, ByteView counter_bytes) {
  crypto::Nonce12 nonce{};
  nonce[0] = direction;
  std::copy(counter_bytes.begin(), counter_bytes.end(), nonce.begin() + 4);
  return nonce;
}

}  // namespace

// With last at 5242880 (5 << 20), a call at millisecond 5 or earlier gives 5242881, while one at
// millisecond 6 jumps to 6291456. So a stalled or set-back clock still yields rising counters.
std::uint64_t next_counter_at(std::atomic<std::uint64_t>& last, std::uint64_t unix_ms) {
  const std::uint64_t base = unix_ms << kMillisecondShift;
  std::uint64_t seen = last.load();
  for (;;) {
    const std::uint64_t candidate = base > seen ? base : seen + 1;
    // On failure `seen` is reloaded with the value another thread stored.
    if (last.compare_exchange_weak(seen, candidate)) return candidate;
  }
}

std::uint64_t next_counter() { return next_counter_at(last_counter(), unix_millis_now()); }

// Reads from the highest byte down, undoing put_le64. The length is not checked here: the frame
// must have at least ten bytes.
std::uint64_t frame_counter(ByteView frame) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | frame[2 + i];
  return value;
}

// The counter must not have been used before under this key and direction, since AES-GCM loses its
// protection when a nonce repeats.
Result<Bytes> seal_frame(const Key& key, Direction direction, std::uint64_t counter, ByteView plaintext) {
  Bytes frame(sealed_size(plaintext.size()));
  frame[0] = kFrameVersion;
  frame[1] = static_cast<std::uint8_t>(direction);
  put_le64(frame.data() + 2, counter);
  // A view into frame, passed as additional authenticated data: it is sent readable, but changing
  // any of it makes opening fail.
  const ByteView header(frame.data(), kFrameHeaderSize);
  const auto nonce = nonce_for(frame[1], header.subspan(2));
  auto written = crypto::aes256_gcm_seal_into(key, nonce, header, plaintext,
                                              std::span(frame).subspan(kFrameHeaderSize));
  if (!written) return fail("AES-GCM seal failed");
  return frame;
}

Result<Bytes> open_frame(const Key& key, Direction expected, ByteView frame) {
  // Must come first: the header reads and the size subtraction below rely on this length.
  if (frame.size() < kMinFrameSize) return fail("frame too short");
  if (frame[0] != kFrameVersion) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", frame[0]);
    return fail(std::string("unexpected protocol version 0x") + hex);
  }
  if (frame[1] != static_cast<std::uint8_t>(expected)) return fail("unexpected direction byte on inbound frame");
  const ByteView header = frame.first(kFrameHeaderSize);
  const auto nonce = nonce_for(frame[1], header.subspan(2));
  // A frame of exactly the minimum size opens to an empty plaintext.
  Bytes plaintext(frame.size() - kMinFrameSize);
  auto opened = crypto::aes256_gcm_open_into(key, nonce, header, frame.subspan(kFrameHeaderSize), plaintext);
  if (!opened) return fail("AES-GCM auth failed \u2014 frame dropped");
  return plaintext;
}

std::expected<Bytes, SealFailure> seal_with(CounterMarks* marks, const Key& key, ByteView plaintext) {
  std::uint64_t counter = next_counter();
  if (marks != nullptr) {
    // Without its mark (an unwritable data folder) the key keeps the wall-clock
    // counter alone, as a process without marks does. A mark held by another
    // process is no such case: that process is handing out counters of this
    // key right now, and one taken without the mark could be among them.
    auto taken = marks->take(key, counter);
    // The counter drawn above stays unused then, which only leaves a gap.
    if (!taken && taken.error().busy) {
      return std::unexpected(SealFailure{.busy = true, .message = std::move(taken.error().message)});
    }
    if (taken && *taken != counter) {
      counter = *taken;
      // Later frames of any key stay above it.
      std::uint64_t seen = last_counter().load();
      // Stops as soon as the shared counter is at or above this one, so it is never lowered. If
      // the mark turned 7000 into 9000, the next draw is at least 9001.
      while (seen < counter && !last_counter().compare_exchange_weak(seen, counter)) {
      }
    }
  }
  auto frame = seal_frame(key, Direction::app_to_device, counter, plaintext);
  if (!frame) return std::unexpected(SealFailure{.busy = false, .message = std::move(frame.error())});
  return std::move(*frame);
}

// Drops the busy flag and keeps only the text; a caller that wants to retry needs seal_with.
Result<Bytes> seal(const Key& key, ByteView plaintext) {
  auto frame = seal_with(process_counter_marks(), key, plaintext);
  if (!frame) return fail(std::move(frame.error().message));
  return std::move(*frame);
}

// Accepts only the controller's direction, so a frame made by seal is refused here.
Result<Bytes> open(const Key& key, ByteView frame) { return open_frame(key, Direction::device_to_app, frame); }

}  // namespace zelvo::lan_client
