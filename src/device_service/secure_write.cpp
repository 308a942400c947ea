/*
 * Seals a frame with the device's channel, when one is held, and writes it as one ordered step.
 * seal_and_write holds the device's ordering lock from the channel lookup to the end of the
 * bounded write, so frames sent through it go out in the order of their counters. Errors are
 * sorted by how far the frame got, which lets callers word their own messages.
 */
#include "device_service/secure_write.hpp"

#include <mutex>
#include <utility>

#include "device_service/unlock.hpp"
#include "platform/runtime/timeout.hpp"

// g++ 12 takes the sized delete of an inlined coroutine frame for a mismatch
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace ble = platform::ble;
namespace runtime = platform::runtime;

namespace {

// Owns everything it touches: with_timeout may abandon it while it still runs.
asio::awaitable<Status> owned_write(std::shared_ptr<ble::Peripheral> peripheral, ble::Characteristic characteristic,
                                    Bytes value, ble::WriteType type) {
  co_return co_await peripheral->write(std::move(characteristic), std::move(value), type);
}

// Reads the frame's first four bytes as a big-endian number: 00 00 01 02 gives 258. Each byte is
// widened before its shift, as a high first byte would not fit a signed int. A shorter frame gives
// 0.
std::uint32_t counter_of(const Bytes& sealed) {
  if (sealed.size() < 4) return 0;
  return (std::uint32_t{sealed[0]} << 24) | (std::uint32_t{sealed[1]} << 16) | (std::uint32_t{sealed[2]} << 8) |
         std::uint32_t{sealed[3]};
}

// Built outside the coroutine: g++ 12 mishandles braced temporaries inside one.
std::unexpected<SecureWriteError> write_failure(SecureWriteError::Kind kind, std::string text) {
  SecureWriteError error;
  error.kind = kind;
  error.text = std::move(text);
  return std::unexpected(std::move(error));
}

}  // namespace

std::string channel_lost_message(std::string_view what, std::string_view device_id) {
  return std::string(what) + " was not sent: the secure session with device " + std::string(device_id) +
         " ended before it could be sealed, so the device is not connected securely. Reconnect it over Bluetooth, "
         "then try again.";
}

Result<std::shared_ptr<runtime::AsyncMutex>> secure_write_lock(const DeviceService& service,
                                                                const std::string& device_id) {
  return service.secure_write_lock(device_id);
}

asio::awaitable<Result<Status>> write_within(std::shared_ptr<ble::Peripheral> peripheral,
                                             ble::Characteristic characteristic, Bytes value, ble::WriteType type,
                                             Limits::Duration limit) {
  co_return co_await runtime::with_timeout(
      owned_write(std::move(peripheral), std::move(characteristic), std::move(value), type), limit);
}

asio::awaitable<Status> write_bounded(std::shared_ptr<ble::Peripheral> peripheral, ble::Characteristic characteristic,
                                      Bytes value, ble::WriteType type, Limits::Duration limit) {
  // Both layers are folded into one status here; a caller that must tell a time-out from a failed
  // write needs write_within.
  auto outcome = co_await write_within(std::move(peripheral), std::move(characteristic), std::move(value), type, limit);
  if (!outcome) co_return fail(outcome.error());
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<SecureWriteDone, SecureWriteError>> seal_and_write(
    DeviceService service, std::shared_ptr<ble::Peripheral> peripheral, ble::Characteristic characteristic,
    std::string device_id, std::uint8_t associated_data, Bytes plaintext, ble::WriteType type,
    bool require_channel) {
  using Error = SecureWriteError;
  // The shared pointer is declared before the guard, so the mutex outlives the guard that unlocks
  // it.
  auto lock = secure_write_lock(service, device_id);
  if (!lock) co_return write_failure(Error::Kind::unavailable, lock.error());
  auto guard = co_await (*lock)->lock();

  // Looked up only once the lock is held: the channel may have ended or been replaced during the
  // wait.
  auto held = v3_channel(service, device_id);
  if (!held) co_return write_failure(Error::Kind::unavailable, held.error());
  SecureWriteDone done;
  Bytes wire;
  if (*held) {
    // Guards the channel itself against its other users. Its scope ends before the write is
    // awaited, because a std::mutex must not be held across a suspension that may resume on
    // another thread.
    std::lock_guard channel_lock((*held)->mutex);
    auto sealed = (*held)->channel.seal(associated_data, plaintext);
    if (!sealed) co_return write_failure(Error::Kind::seal, sealed.error().display());
    wire = std::move(*sealed);
    done.sealed = true;
    done.counter = counter_of(wire);
  } else if (require_channel) {
    // Failing here, before anything is written, is what keeps a secret from falling through to the
    // clear-text branch below.
    co_return write_failure(Error::Kind::no_channel, "no secure channel is held");
  } else {
    wire = std::move(plaintext);
  }
  // Taken before the buffer is moved into the write, after which its size could not be relied on.
  done.wire_length = wire.size();
  // The ordering lock is still held here, so the time limit also bounds how long other senders to
  // this device wait.
  auto written = co_await write_bounded(std::move(peripheral), std::move(characteristic), std::move(wire), type,
                                        service.limits().secure_write);
  // A time-out and a write the central refused both end up as this kind and differ only in their
  // text.
  if (!written) co_return write_failure(Error::Kind::write, written.error());
  co_return done;
}

}  // namespace zelvo::device_service
