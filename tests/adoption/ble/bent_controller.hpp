#pragma once

// Stands between the radio and a simulated controller and bends what the
// controller sends: each outgoing notification goes through `bend`, which
// returns what the radio sees instead (nothing, something else, more). It also
// records every write that reaches the controller and can hide characteristics
// or fail reads, for the faults the controller itself has no knob for.

#include "platform/ble/sim_central.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace zelvo::adoption::testing {

class BentController final : public platform::ble::SimPeripheralModel {
 public:
  using Notification = platform::ble::Notification;
  using Bend = std::function<std::vector<Notification>(Notification)>;

  explicit BentController(std::shared_ptr<platform::ble::SimPeripheralModel> inner) : inner_(std::move(inner)) {}

  void set_bend(Bend bend) {
    std::lock_guard lock(mutex_);
    bend_ = std::move(bend);
  }
  void hide(platform::ble::Uuid characteristic) {
    std::lock_guard lock(mutex_);
    hidden_.insert(std::move(characteristic));
  }
  void fail_reads(std::string error) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error);
  }
  // Sends a notification of the controller's own, as if it came from it.
  void notify(const platform::ble::Uuid& uuid, Bytes value) {
    platform::ble::SimNotify out;
    {
      std::lock_guard lock(mutex_);
      out = notify_;
    }
    if (out) out(uuid, std::move(value));
  }
  std::vector<Notification> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  platform::ble::PeripheralProperties advertisement() const override { return inner_->advertisement(); }

  std::vector<platform::ble::Service> services() const override {
    auto services = inner_->services();
    std::lock_guard lock(mutex_);
    for (auto& s : services) {
      std::erase_if(s.characteristics, [&](const auto& c) { return hidden_.contains(c.uuid); });
    }
    return services;
  }

  void on_connect(platform::ble::SimNotify notify) override {
    {
      std::lock_guard lock(mutex_);
      notify_ = notify;
    }
    inner_->on_connect([this, notify](const platform::ble::Uuid& uuid, Bytes value) {
      Bend bend;
      {
        std::lock_guard lock(mutex_);
        bend = bend_;
      }
      if (!bend) return notify(uuid, std::move(value));
      for (auto& n : bend(Notification{uuid, std::move(value)})) notify(n.uuid, std::move(n.value));
    });
  }

  void on_disconnect() override {
    {
      std::lock_guard lock(mutex_);
      notify_ = nullptr;
    }
    inner_->on_disconnect();
  }

  Result<Bytes> on_read(const platform::ble::Uuid& characteristic) override {
    {
      std::lock_guard lock(mutex_);
      if (read_error_) return fail(*read_error_);
    }
    return inner_->on_read(characteristic);
  }

  Status on_write(const platform::ble::Uuid& characteristic, ByteView value,
                  platform::ble::WriteType type) override {
    {
      std::lock_guard lock(mutex_);
      writes_.push_back({characteristic, Bytes(value.begin(), value.end())});
    }
    return inner_->on_write(characteristic, value, type);
  }

 private:
  std::shared_ptr<platform::ble::SimPeripheralModel> inner_;
  mutable std::mutex mutex_;  // guards the fields below
  Bend bend_;
  std::set<platform::ble::Uuid> hidden_;
  std::optional<std::string> read_error_;
  platform::ble::SimNotify notify_;
  std::vector<Notification> writes_;
};

}  // namespace zelvo::adoption::testing
