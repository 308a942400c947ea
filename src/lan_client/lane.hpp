#pragma once

// Lanes: one conversation at a time per controller endpoint. A lane is named by
// its text, the address exactly as the caller gave it, a colon and the port, and
// guarded by a fair asynchronous lock: waiting callers get it in the order they
// asked. The lock guards nothing but the turn to talk.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/runtime/async_mutex.hpp"

namespace zelvo::lan_client {

using LaneLock = std::shared_ptr<platform::runtime::AsyncMutex>;

// "{ip}:{port}"
std::string lane_text(std::string_view ip, std::uint16_t port);

// Lane locks by lane text, created on first use and kept for the life of the
// registry (a lane's lock must outlive any guard taken from it).
class LaneRegistry {
 public:
  // Never waits for the lane itself; the caller locks the handle.
  LaneLock lock_for(std::string_view lane);

 private:
  std::mutex mutex_;  // held only for one lookup or insertion
  std::unordered_map<std::string, LaneLock> locks_;
};

// The process's lanes, shared by every command and staged write.
LaneRegistry& process_lanes();

// The process-wide lane lock of `lane`.
inline LaneLock tcp_lane_lock(std::string_view lane) { return process_lanes().lock_for(lane); }

}  // namespace zelvo::lan_client
