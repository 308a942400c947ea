/*
 * Keeps one registry of parked waits for each execution context, so that shutting the context down
 * can drop those still alive. The registry holds weak references, and closing it is final: later
 * entries are ignored.
 */
#include "platform/runtime/detail/wait.hpp"

#include <vector>

namespace zelvo::platform::runtime::detail {

namespace {

// Owns the context's lot; the context calls shutdown() when it is shut down
// (Runtime::stop) and again when it is destroyed.
class ParkingService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& context)
      : asio::execution_context::service(context), lot(std::make_shared<ParkingLot>()) {}

  const std::shared_ptr<ParkingLot> lot;

 private:
  void shutdown() override { lot->close_and_drop(); }
};

}  // namespace

std::shared_ptr<ParkingLot> ParkingLot::of(asio::execution_context& context) {
  return asio::use_service<ParkingService>(context).lot;
}

void ParkingLot::enter(const std::shared_ptr<Parked>& parked) {
  std::lock_guard lock(mutex_);
  // The raw address is the key, so leave() can erase without owning the object.
  if (!closed_) parked_.emplace(parked.get(), parked);
}

void ParkingLot::leave(const Parked* parked) {
  std::lock_guard lock(mutex_);
  parked_.erase(parked);
}

bool ParkingLot::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ParkingLot::close_and_drop() {
  std::vector<std::shared_ptr<Parked>> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, weak] : parked_) {
      if (auto parked = weak.lock()) left.push_back(std::move(parked));
    }
    parked_.clear();
  }
  // The lock is released by now, so a drop() that leads back into leave() cannot deadlock; `left`
  // keeps each object alive meanwhile.
  for (auto& parked : left) parked->drop();
}

}  // namespace zelvo::platform::runtime::detail
