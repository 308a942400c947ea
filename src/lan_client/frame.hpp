#pragma once

// The sealed LAN frame: version, direction, 64-bit counter (all in the clear and
// authenticated), then the AES-256-GCM ciphertext of the plaintext and its tag.
//
//   byte 0      version 0x01
//   byte 1      direction: 0x01 app to device, 0x02 device to app
//   bytes 2..9  counter, unsigned little-endian
//   then        ciphertext (plaintext length), 16-byte tag
//
// The nonce is the direction byte, three zero bytes and the counter; the ten
// header bytes are the associated data. The direction keeps the two sides'
// nonce spaces apart under their one shared key.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "lan_client/keys.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

inline constexpr std::uint8_t kFrameVersion = 0x01;

enum class Direction : std::uint8_t { app_to_device = 0x01, device_to_app = 0x02 };

inline constexpr std::size_t kFrameHeaderSize = 10;
inline constexpr std::size_t kFrameTagSize = 16;
inline constexpr std::size_t kMinFrameSize = kFrameHeaderSize + kFrameTagSize;

constexpr std::size_t sealed_size(std::size_t plaintext_size) { return plaintext_size + kMinFrameSize; }

// The counter of the next frame the application seals: unique in the process and
// strictly increasing in the order the calls take it. Each millisecond of Unix
// time opens a range of 2^20 values, so counters of a later run start above
// those of an earlier one while the wall clock moves forward.
std::uint64_t next_counter();

// The step of next_counter on an explicit state and clock reading (Unix time in
// ms, 0 for a clock before the epoch). next_counter is this on the process's one
// state and the wall clock.
std::uint64_t next_counter_at(std::atomic<std::uint64_t>& last, std::uint64_t unix_ms);

class CounterMarks;

struct SealFailure {
  // Another copy of the application is moving the key's counter mark right
  // now: trying again shortly may succeed (seal_when_free does).
  bool busy = false;
  std::string message;
};

// Seals `plaintext` as a frame from the application to a controller, with a
// fresh counter: next_counter's, or the key's next free counter from its mark
// in `marks` when given (counter_marks.hpp). Never waits for another process.
// Fails with "AES-GCM seal failed" or the mark's failure.
std::expected<Bytes, SealFailure> seal_with(CounterMarks* marks, const Key& key, ByteView plaintext);

// seal_with on the process's marks (none until use_counter_marks is called).
Result<Bytes> seal(const Key& key, ByteView plaintext);

// Opens a frame from a controller. Checks in order: length ("frame too short"),
// version ("unexpected protocol version 0x{vv}"), direction ("unexpected
// direction byte on inbound frame"), tag ("AES-GCM auth failed — frame dropped").
// The counter is not judged here: replay protection is the caller's.
Result<Bytes> open(const Key& key, ByteView frame);

// Either side's form, for the simulated controller: seal with a given direction
// and counter, open a frame that must carry `expected`.
Result<Bytes> seal_frame(const Key& key, Direction direction, std::uint64_t counter, ByteView plaintext);
Result<Bytes> open_frame(const Key& key, Direction expected, ByteView frame);

// The counter field of a frame of at least kFrameHeaderSize bytes.
std::uint64_t frame_counter(ByteView frame);

}  // namespace zelvo::lan_client
