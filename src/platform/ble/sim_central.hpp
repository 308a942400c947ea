#pragma once

// An in-process radio implementing the central. Each simulated peripheral is
// driven by a SimPeripheralModel (the device side lives in src/devsim); the
// radio owns the link: connection state, discovery, subscriptions, notification
// streams, and the time each operation takes on a real link, so that code
// measured against it sees honest link time.

#include "platform/ble/central.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::platform::ble {

using SimDuration = std::chrono::steady_clock::duration;

inline constexpr const char* kAdapterGoneText = "the Bluetooth adapter is gone";

// Link timing. The defaults are those of a phone-class central talking to an
// ESP32: a 30 ms connection interval, a write with response taking one
// round trip of two intervals per ATT packet, MTU 247.
struct SimLinkTiming {
  SimDuration connection_interval = std::chrono::milliseconds(30);
  SimDuration connect = std::chrono::milliseconds(100);
  SimDuration discovery = std::chrono::milliseconds(300);
  std::size_t mtu = 247;
  // Packets without response (writes or notifications) that fit one interval.
  std::size_t packets_per_interval = 4;
  // A write with response longer than one packet goes as a prepared (long)
  // write, up to the longest attribute value GATT allows; a write without
  // response must fit one packet.
  std::size_t max_long_write = 512;

  // Everything instantaneous: for tests that do not look at time.
  static SimLinkTiming instant();

  // ATT packets needed to carry `length` bytes of value (at least one).
  std::size_t packets(std::size_t length) const;
  SimDuration write_cost(std::size_t length, WriteType type) const;
  SimDuration notification_cost(std::size_t length) const;
  // Reads and subscriptions (a CCCD write): one round trip.
  SimDuration round_trip() const { return 2 * connection_interval; }
  // The longest value a write of this type may carry: MTU − 3 bytes (opcode and
  // handle), or max_long_write for a write with response when that is more.
  std::size_t max_write_length(WriteType type) const;
};

// Sends one notification on the link it was handed for. Notifications of a
// characteristic the central has not subscribed, or after the link ended, are
// dropped, as the radio would.
using SimNotify = std::function<void(const Uuid& characteristic, Bytes value)>;

// The device side of a simulated peripheral. The radio calls it from runtime
// threads, never while holding its own locks, so a model may notify from inside
// on_write; a model guards its own state.
class SimPeripheralModel {
 public:
  virtual ~SimPeripheralModel();
  virtual PeripheralProperties advertisement() const = 0;
  // Moves whenever advertisement() would answer something new, as a real
  // device's next advertising packet tells the radio. None (the default): the
  // model cannot tell, and the radio then reports no change count at all.
  virtual std::optional<std::uint64_t> advertisement_revision() const;
  virtual std::vector<Service> services() const = 0;
  // A new link came up; `notify` stays usable (and harmless) after it ends.
  virtual void on_connect(SimNotify notify);
  virtual void on_disconnect();
  virtual Result<Bytes> on_read(const Uuid& characteristic);
  // The value reached the device. A failure is the ATT error the central
  // reports for a write with response; for a write without response it is lost.
  virtual Status on_write(const Uuid& characteristic, ByteView value, WriteType type) = 0;
};

// Radio-level faults, changeable at any time.
struct SimFaults {
  bool connect_hangs = false;    // connect never completes (until abandoned)
  bool discovery_hangs = false;  // service discovery never completes
  bool read_hangs = false;       // a characteristic read never completes
  std::optional<std::string> connect_error;
  std::optional<std::string> discovery_error;
  std::optional<std::string> write_error;      // every write is refused with it
  std::optional<std::string> subscribe_error;
  std::optional<std::string> connection_state_error;  // is_connected fails with it
  // The device takes a write with response at once, but the response reaches the
  // central this much later: whatever the device notifies in reaction arrives
  // before the write completes.
  std::optional<SimDuration> write_response_delay;
};

// The test's and benchmark's handle on one simulated peripheral.
class SimPeripheralControl {
 public:
  virtual ~SimPeripheralControl();
  virtual std::string id() const = 0;
  virtual void set_faults(SimFaults faults) = 0;
  virtual SimFaults faults() const = 0;
  // Total simulated link time spent on this peripheral's operations and
  // notifications since it was added.
  virtual SimDuration link_time() const = 0;
  // The device drops the link: the central sees it disconnected and every open
  // notification stream ends once drained.
  virtual void drop_link() = 0;
  // Ends every open notification stream while the link stays up.
  virtual void end_streams() = 0;
  virtual std::size_t open_stream_count() const = 0;
};

class SimCentral : public Central {
 public:
  struct Options {
    bool has_adapter = true;
    SimLinkTiming timing;
  };

  SimCentral();
  explicit SimCentral(Options options);
  ~SimCentral() override;

  // Puts a peripheral in range. A scan running now, or started later, whose
  // filter it matches makes the adapter see it.
  std::shared_ptr<SimPeripheralControl> add_peripheral(std::string id,
                                                       std::shared_ptr<SimPeripheralModel> model,
                                                       std::optional<SimLinkTiming> timing = std::nullopt);

  // The device comes back under a new peripheral id, as a controller whose
  // address rotates does: the old peripheral drops its link and leaves the
  // adapter's list; the same model appears as `new_id`, seen by a running scan
  // or the next one. Fails when no peripheral has `old_id`.
  Result<std::shared_ptr<SimPeripheralControl>> rotate_id(const std::string& old_id, std::string new_id);

  // The adapter goes (unplugged, its driver gone) or comes back, as the
  // system's Bluetooth service shows a lost adapter: while gone the central
  // lists none, every link drops and every connect fails, and a handle taken
  // before refuses scans and its peripheral list with kAdapterGoneText. Back,
  // the same handle works again and the central lists it; it has seen nothing
  // until a scan finds the peripherals again. No-op without an adapter.
  void set_adapter_present(bool present);
  bool adapter_present() const;

  // Scans started on the adapter so far.
  std::size_t scan_start_count() const;

  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::platform::ble
