/*
 * Waits by looking again instead of being signalled: each pass reads the last-heard time from the
 * shared state, works out how much silence is still missing, sleeps that long and reads once more.
 * The legacy form only picks the map and the limits and counts from its own call. Discarding
 * leftovers is a separate step without any waiting, run on a state the caller has already got hold
 * of, and it reaches only what has arrived by then.
 */
#include "device_service/quiet.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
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
    // The later time counts: with a quiet of 300 ms, a notification 500 ms old and `since` equal
    // to now, the full 300 ms are waited, not none.
    if (since) from = from ? std::max(*from, *since) : *since;
    const auto now = Clock::now();
    if (!from || now - *from >= quiet || now >= deadline) co_return;
    // With 200 ms of silence missing but 150 ms to the deadline, this sleeps 150 ms. Something
    // heard meanwhile moves the stored time, hence the new reading after waking.
    co_await platform::runtime::sleep_for(std::min<Limits::Duration>(
        std::chrono::duration_cast<Limits::Duration>(quiet - (now - *from)),
        std::chrono::duration_cast<Limits::Duration>(deadline - now)));
  }
}

asio::awaitable<void> wait_until_legacy_quiet(const DeviceService& service, const std::string& id) {
  co_await wait_until_quiet(service, id, &BleServiceState::last_legacy_notification, service.limits().legacy_quiet,
                            service.limits().legacy_quiet_max, std::chrono::steady_clock::now());
}

void drop_unclaimed(BleServiceState& state, const std::string& id, const std::string& name) {
  state.msgpack_buffers.erase(id);
  state.response_buffers.erase(id);
  state.response_trackers.erase(id);
  command_ledger(state, id).early_error = false;
  auto* session = find_session(state, id);
  if (!session || (!session->early_data_payload && !session->early_ok)) return;
  platform::log::out("race", "Dropped what " + session->label() + " sent while nothing was pending, before " + name);
  session->early_data_payload.reset();
  session->early_ok = false;
}

}  // namespace zelvo::device_service
