/*
 * Stands in for the radio when the device service is tested. The two device classes are models a
 * test adds to a SimCentral, and the helper functions build the advertisements and services they
 * are given. FaultyCentral instead wraps an existing central, along with the adapters and
 * peripherals it hands out. Those wrappers hold one Shared block, so a fault set on the central
 * also takes effect in adapters and peripherals handed out earlier. An operation that can fail
 * looks up its fault first and goes inward only when none is set.
 */
#pragma once

// Radio doubles for the device service's tests: a simulated peripheral whose
// advertisement and services a test chooses, and a central wrapper that makes
// chosen radio operations fail.

#include <asio/awaitable.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_service/known_devices.hpp"
#include "platform/ble/sim_central.hpp"

namespace zelvo::device_service::test {

namespace ble = platform::ble;

// A peripheral that advertises what it is told to and answers every write.
class AdvertisingDevice final : public ble::SimPeripheralModel {
 public:
  explicit AdvertisingDevice(ble::PeripheralProperties advertisement, std::vector<ble::Service> services = {})
      : advertisement_(std::move(advertisement)), services_(std::move(services)) {}

  ble::PeripheralProperties advertisement() const override {
    std::lock_guard lock(mutex_);
    return advertisement_;
  }
  std::vector<ble::Service> services() const override { return services_; }
  Status on_write(const ble::Uuid&, ByteView, ble::WriteType) override { return {}; }

 private:
  mutable std::mutex mutex_;
  ble::PeripheralProperties advertisement_;
  std::vector<ble::Service> services_{};
};

// A peripheral that tells the radio when its advertisement changes, as the
// simulated controllers do, and counts how often it was read.
class RevisionedDevice final : public ble::SimPeripheralModel {
 public:
  // The revision starts at 0 for the advertisement given here and grows by one with each later
  // set_advertisement.
  explicit RevisionedDevice(ble::PeripheralProperties advertisement) : advertisement_(std::move(advertisement)) {}

  // Reading counts as a side effect of a const method, which is why reads_ and the mutex are
  // mutable. A test can compare reads() before and after to see whether the advertisement was
  // fetched again.
  ble::PeripheralProperties advertisement() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return advertisement_;
  }
  std::optional<std::uint64_t> advertisement_revision() const override {
    std::lock_guard lock(mutex_);
    return revision_;
  }
  std::vector<ble::Service> services() const override { return {}; }
  void on_connect(ble::SimNotify) override { ++connects_; }
  Status on_write(const ble::Uuid&, ByteView, ble::WriteType) override { return {}; }

  // Advertisement and revision change under one lock, so no other call can get in between the new
  // data and its new number. The revision grows even when the new advertisement equals the old
  // one.
  void set_advertisement(ble::PeripheralProperties advertisement) {
    std::lock_guard lock(mutex_);
    advertisement_ = std::move(advertisement);
    ++revision_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int connects() const { return connects_.load(); }

 private:
  mutable std::mutex mutex_;
  ble::PeripheralProperties advertisement_;
  std::uint64_t revision_ = 0;
  mutable int reads_ = 0;
  // Atomic because on_connect and connects() touch it without taking mutex_.
  std::atomic<int> connects_{0};
};

// Leaving out rssi gives -60; passing std::nullopt explicitly gives an advertisement with no
// signal strength at all. A std::nullopt name makes a nameless device.
inline ble::PeripheralProperties named(std::optional<std::string> name, std::optional<std::int16_t> rssi = -60) {
  ble::PeripheralProperties p;
  p.name = std::move(name);
  p.rssi = rssi;
  return p;
}

// Goes through named(), so the signal strength is its default of -60.
inline ble::PeripheralProperties advertising(std::optional<std::string> name, std::vector<ble::Uuid> uuids) {
  auto p = named(std::move(name));
  p.service_uuids = std::move(uuids);
  return p;
}

// The legacy text service with its three characteristics.
inline ble::Service legacy_service() {
  // Each characteristic repeats the UUID of the service it belongs to, so the same value is used
  // four times below. Commands are written to the first one; data and status come back as
  // notifications on the other two.
  const ble::Uuid s(gatt::legacy_service);
  return {s,
          {{std::string(gatt::legacy_command), s, ble::property::write},
           {std::string(gatt::legacy_data), s, ble::property::notify},
           {std::string(gatt::legacy_status), s, ble::property::notify}}};
}

inline std::shared_ptr<ble::SimCentral> no_adapter_central() {
  return std::make_shared<ble::SimCentral>(ble::SimCentral::Options{.has_adapter = false, .timing = {}});
}

// Failures a test switches on; each answers its text from the named operation.
struct RadioFaults {
  // An unset member lets its operation through. What counts is whether the optional holds a value,
  // so even an empty text is a failure.
  std::optional<std::string> adapters{};
  std::optional<std::string> start_scan{};
  std::optional<std::string> stop_scan{};
  std::optional<std::string> peripherals{};
  std::optional<std::string> properties{};
};

// Wraps a central; the operations of RadioFaults fail while set, everything
// else goes to the wrapped central.
class FaultyCentral final : public ble::Central {
 public:
  explicit FaultyCentral(std::shared_ptr<ble::Central> inner) : shared_(std::make_shared<Shared>()) {
    shared_->inner = std::move(inner);
  }

  // Replaces the whole set of faults rather than adding to it: setting adapters and then just
  // start_scan leaves only start_scan failing, and an empty RadioFaults clears them all.
  void set(RadioFaults faults) {
    std::lock_guard lock(shared_->mutex);
    shared_->faults = std::move(faults);
  }
  // These counts include attempts that ended in a fault, since the counters go up before the fault
  // is looked up.
  int start_scan_calls() const { return shared_->start_calls.load(); }
  int stop_scan_calls() const { return shared_->stop_calls.load(); }
  int adapter_lookups() const { return shared_->lookups.load(); }

  // An asio awaitable starts running when it is awaited, so the lookup is counted and the fault
  // read at that moment, not when the function is called.
  asio::awaitable<Result<std::vector<std::shared_ptr<ble::Adapter>>>> adapters() override {
    ++shared_->lookups;
    if (auto error = shared_->fault(&RadioFaults::adapters)) co_return fail(*error);
    auto inner = co_await shared_->inner->adapters();
    // A failure of the wrapped central is passed on unchanged.
    if (!inner) co_return inner;
    std::vector<std::shared_ptr<ble::Adapter>> out;
    // Each lookup builds new wrappers, so two lookups give different pointers for the same inner
    // adapter. Compare adapters by behaviour, not by address.
    for (auto& a : *inner) out.push_back(std::make_shared<WrappedAdapter>(a, shared_));
    co_return out;
  }

 private:
  // Held through shared_ptr by the central and its wrappers, so an adapter or peripheral kept
  // after the central is gone still has valid faults and counters.
  struct Shared {
    std::shared_ptr<ble::Central> inner;
    std::mutex mutex;
    RadioFaults faults;
    std::atomic<int> start_calls{0};
    std::atomic<int> stop_calls{0};
    std::atomic<int> lookups{0};
    // The member pointer picks which fault to look up, for example &RadioFaults::stop_scan. The
    // text is returned as a copy, so the lock is released before the caller reaches a co_await and
    // set() can run meanwhile.
    std::optional<std::string> fault(std::optional<std::string> RadioFaults::*which) {
      std::lock_guard lock(mutex);
      return faults.*which;
    }
  };

  // Only properties() can be made to fail here. The other operations hand back the inner
  // peripheral's result or awaitable directly, without being coroutines themselves.
  class WrappedPeripheral final : public ble::Peripheral {
   public:
    WrappedPeripheral(std::shared_ptr<ble::Peripheral> inner, std::shared_ptr<Shared> shared)
        : inner_(std::move(inner)), shared_(std::move(shared)) {}
    std::string id() const override { return inner_->id(); }
    asio::awaitable<Result<std::optional<ble::PeripheralProperties>>> properties() override {
      if (auto error = shared_->fault(&RadioFaults::properties)) co_return fail(*error);
      co_return co_await inner_->properties();
    }
    asio::awaitable<Result<bool>> is_connected() override { return inner_->is_connected(); }
    asio::awaitable<Status> connect() override { return inner_->connect(); }
    asio::awaitable<Status> disconnect() override { return inner_->disconnect(); }
    asio::awaitable<Status> discover_services() override { return inner_->discover_services(); }
    std::vector<ble::Service> services() const override { return inner_->services(); }
    std::vector<ble::Characteristic> characteristics() const override { return inner_->characteristics(); }
    asio::awaitable<Result<Bytes>> read(ble::Characteristic c) override { return inner_->read(std::move(c)); }
    asio::awaitable<Status> write(ble::Characteristic c, Bytes v, ble::WriteType t) override {
      return inner_->write(std::move(c), std::move(v), t);
    }
    asio::awaitable<Status> subscribe(ble::Characteristic c) override { return inner_->subscribe(std::move(c)); }
    asio::awaitable<Result<std::int16_t>> read_rssi() override { return inner_->read_rssi(); }
    asio::awaitable<Result<std::unique_ptr<ble::NotificationStream>>> notifications() override {
      return inner_->notifications();
    }

   private:
    std::shared_ptr<ble::Peripheral> inner_;
    std::shared_ptr<Shared> shared_;
  };

  class WrappedAdapter final : public ble::Adapter {
   public:
    WrappedAdapter(std::shared_ptr<ble::Adapter> inner, std::shared_ptr<Shared> shared)
        : inner_(std::move(inner)), shared_(std::move(shared)) {}
    asio::awaitable<Status> start_scan(ble::ScanFilter filter) override {
      ++shared_->start_calls;
      if (auto error = shared_->fault(&RadioFaults::start_scan)) co_return fail(*error);
      co_return co_await inner_->start_scan(std::move(filter));
    }
    asio::awaitable<Status> stop_scan() override {
      ++shared_->stop_calls;
      // With this fault set the inner adapter is never told to stop, so the wrapper reports a
      // failure and leaves the inner scan as it was.
      if (auto error = shared_->fault(&RadioFaults::stop_scan)) co_return fail(*error);
      co_return co_await inner_->stop_scan();
    }
    asio::awaitable<Result<std::vector<std::shared_ptr<ble::Peripheral>>>> peripherals() override {
      if (auto error = shared_->fault(&RadioFaults::peripherals)) co_return fail(*error);
      auto inner = co_await inner_->peripherals();
      if (!inner) co_return inner;
      std::vector<std::shared_ptr<ble::Peripheral>> out;
      // Without this wrapping a test would get the inner peripherals, and the properties fault
      // would have no effect on them.
      for (auto& p : *inner) out.push_back(std::make_shared<WrappedPeripheral>(p, shared_));
      co_return out;
    }

   private:
    std::shared_ptr<ble::Adapter> inner_;
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> shared_{};
};

}  // namespace zelvo::device_service::test
