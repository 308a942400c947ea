#pragma once

// The Bluetooth LE central as the device service sees it: a manager that lists
// adapters, adapters that scan and list the peripherals they have seen, and
// peripherals with their GATT services, characteristics and notifications.
//
// Every operation that talks to the radio is an awaitable answering a value or a
// display text; the text is the backend's own and callers pass it on unchanged.
// Objects are shared handles: a second shared_ptr to an adapter or peripheral is
// a second handle to the same radio object, usable from any runtime thread.
// Arguments are taken by value and an operation keeps what it needs alive, so an
// awaitable may be started late, or abandoned by with_timeout, after the caller's
// buffers and handles are gone.

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::platform::ble {

// Lower-case canonical text form, "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00".
using Uuid = std::string;

// Characteristic property bits as the GATT declaration carries them.
namespace property {
inline constexpr std::uint8_t broadcast = 0x01;
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t write_without_response = 0x04;
inline constexpr std::uint8_t write = 0x08;
inline constexpr std::uint8_t notify = 0x10;
inline constexpr std::uint8_t indicate = 0x20;
}  // namespace property

enum class WriteType { with_response, without_response };

struct Characteristic {
  Uuid uuid;
  Uuid service_uuid;
  std::uint8_t properties = 0;

  bool has(std::uint8_t bits) const { return (properties & bits) == bits; }
  friend bool operator==(const Characteristic&, const Characteristic&) = default;
};

struct Service {
  Uuid uuid;
  std::vector<Characteristic> characteristics;
};

// What the central knows of a peripheral without connecting to it.
struct PeripheralProperties {
  std::optional<std::string> name;             // the name the system reports
  std::optional<std::string> advertised_name;  // the advertisement's local name
  std::vector<Uuid> service_uuids;             // advertised service UUIDs
  std::map<Uuid, Bytes> service_data;          // advertised service data by UUID
  std::map<std::uint16_t, Bytes> manufacturer_data;  // advertised, by company identifier
  std::optional<std::int16_t> rssi;            // last RSSI seen, dBm
};

struct Notification {
  Uuid uuid;  // the characteristic that notified
  Bytes value;
};

// One opener's view of a peripheral's notifications: every notification of a
// subscribed characteristic that arrives after the stream was opened, buffered
// until taken. Streams are independent: two openers each see every notification.
class NotificationStream {
 public:
  virtual ~NotificationStream();
  // The next notification, or nullopt once the stream has ended (the link went
  // down or the backend closed it) and the buffer is drained. Cancellable.
  virtual asio::awaitable<std::optional<Notification>> next() = 0;
  // next() waiting at most `limit`: a failure with the runtime's time-out text
  // once it has passed. A notification arriving at the deadline is either
  // answered or kept for the next call, never lost, however late the waiting
  // task gets to run (a with_timeout() around next() can drop one when its task
  // is starved past the deadline).
  virtual asio::awaitable<Result<std::optional<Notification>>> next_for(std::chrono::steady_clock::duration limit) = 0;
};

struct ScanFilter {
  std::vector<Uuid> services;  // empty: every advertising peripheral
};

class Peripheral {
 public:
  virtual ~Peripheral();

  // Text form of the peripheral's identifier.
  virtual std::string id() const = 0;

  // nullopt when the central holds no properties for it.
  virtual asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual asio::awaitable<Result<bool>> is_connected() = 0;
  virtual asio::awaitable<Status> connect() = 0;
  virtual asio::awaitable<Status> disconnect() = 0;
  virtual asio::awaitable<Status> discover_services() = 0;

  // What the last discovery found; empty before any discovery.
  virtual std::vector<Service> services() const = 0;
  // Every characteristic of every discovered service, in discovery order.
  virtual std::vector<Characteristic> characteristics() const = 0;

  virtual asio::awaitable<Result<Bytes>> read(Characteristic characteristic) = 0;
  virtual asio::awaitable<Status> write(Characteristic characteristic, Bytes value, WriteType type) = 0;
  virtual asio::awaitable<Status> subscribe(Characteristic characteristic) = 0;
  virtual asio::awaitable<Result<std::int16_t>> read_rssi() = 0;

  virtual asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() = 0;
};

class Adapter {
 public:
  virtual ~Adapter();
  virtual asio::awaitable<Status> start_scan(ScanFilter filter) = 0;
  virtual asio::awaitable<Status> stop_scan() = 0;
  // Every peripheral this adapter has seen, in the order it first saw them.
  virtual asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> peripherals() = 0;
  // A count that moves whenever anything a reader of the peripherals would see
  // may have changed: the list, a peripheral's properties (its RSSI included),
  // its connection state or its discovered services. Equal counts mean a second
  // read would find what the first found. None when this backend cannot tell:
  // every reader must then read afresh.
  virtual std::optional<std::uint64_t> change_count() const { return std::nullopt; }
};

class Central {
 public:
  virtual ~Central();
  // The system's adapters; empty when it has none.
  virtual asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

}  // namespace zelvo::platform::ble
