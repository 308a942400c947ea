#pragma once

// Sealing and writing secure frames. A sealed frame carries the channel's send
// counter and the device drops any frame whose counter is below one it has
// already seen, so the seal and the write of every secure frame to one device
// (requests, staged-upload frames, DMX frames, quick commands, Session::Start)
// happen under that device's one ordering lock: no frame can overtake another
// between taking its counter and reaching the radio.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "device_service/device_service.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace zelvo::device_service {

// The device's ordering lock (created on first use, shared by every copy of
// the service). Take it around one seal and its write, never across a wait for
// a reply; write under it with a time limit (write_bounded) so a hung stack
// cannot hold it for ever.
Result<std::shared_ptr<platform::runtime::AsyncMutex>> secure_write_lock(const DeviceService& service,
                                                                          const std::string& device_id);

// One write within `limit`: the outer failure is the time-out (the pending
// write is abandoned), the inner status the central's outcome. The peripheral
// is kept alive by the write itself.
asio::awaitable<Result<Status>> write_within(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                             platform::ble::Characteristic characteristic, Bytes value,
                                             platform::ble::WriteType type, Limits::Duration limit);

// The same with the time-out as a plain failure, "timed out after {ms} ms".
asio::awaitable<Status> write_bounded(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                      platform::ble::Characteristic characteristic, Bytes value,
                                      platform::ble::WriteType type, Limits::Duration limit);

// What went on the wire.
struct SecureWriteDone {
  bool sealed = false;
  std::uint32_t counter = 0;  // the sealed frame's counter; 0 in the clear
  std::size_t wire_length = 0;
};

struct SecureWriteError {
  enum class Kind {
    unavailable,  // the service's state or lock map is unusable; nothing written
    no_channel,   // a channel was required and none is held; nothing written
                  // (the text is for logs: callers answer channel_lost_message)
    seal,         // the channel refused to seal; nothing written
    write,        // the central's write failed or timed out
  };
  Kind kind = Kind::unavailable;
  std::string text;  // the underlying error text (the ChannelError or central text)
};

// What a caller answers for SecureWriteError::Kind::no_channel: "{what} was not
// sent: the secure session with device {id} ended before it could be sealed,
// so the device is not connected securely. Reconnect it over Bluetooth, then
// try again." (the front end tells a user to connect by "not connected").
std::string channel_lost_message(std::string_view what, std::string_view device_id);

// Under the device's ordering lock: seals `plaintext` with the held channel and
// associated-data byte `associated_data`, or keeps it in the clear when the
// device holds no channel (unless `require_channel`), then writes it within
// service.limits().secure_write.
asio::awaitable<std::expected<SecureWriteDone, SecureWriteError>> seal_and_write(
    DeviceService service, std::shared_ptr<platform::ble::Peripheral> peripheral,
    platform::ble::Characteristic characteristic, std::string device_id, std::uint8_t associated_data,
    Bytes plaintext, platform::ble::WriteType type, bool require_channel = false);

}  // namespace zelvo::device_service
