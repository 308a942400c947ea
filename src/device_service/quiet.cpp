#include "device_service/quiet.hpp"

#include <algorithm>

#include "platform/runtime/timeout.hpp"

namespace zelvo::device_service {

asio::awaitable<void> wait_until_quiet(const DeviceService& service, const std::string& id,
                                       LastHeard BleServiceState::* heard, Limits::Duration quiet,
                                       Limits::Duration longest,
                                       std::optional<std::chrono::steady_clock::time_point> since) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + longest;
  while (true) {
    auto last = service.with_ble_state([&](const BleServiceState& state) {
      const auto& times = state.*heard;
      const auto found = times.find(id);
      return found == times.end() ? std::optional<Clock::time_point>() : std::optional(found->second);
    });
    if (!last) co_return;  // an unusable state: the exchange after this fails on its own
    std::optional<Clock::time_point> from = *last;
    if (since) from = from ? std::max(*from, *since) : *since;
    const auto now = Clock::now();
    if (!from || now - *from >= quiet || now >= deadline) co_return;
    co_await platform::runtime::sleep_for(std::min<Limits::Duration>(
        std::chrono::duration_cast<Limits::Duration>(quiet - (now - *from)),
        std::chrono::duration_cast<Limits::Duration>(deadline - now)));
  }
}

}  // namespace zelvo::device_service
