#include "lan_client/lane.hpp"

namespace zelvo::lan_client {

std::string lane_text(std::string_view ip, std::uint16_t port) {
  std::string text(ip);
  text += ':';
  text += std::to_string(port);
  return text;
}

LaneLock LaneRegistry::lock_for(std::string_view lane) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = locks_.try_emplace(std::string(lane));
  if (inserted) it->second = std::make_shared<platform::runtime::AsyncMutex>();
  return it->second;
}

LaneRegistry& process_lanes() {
  static LaneRegistry registry;
  return registry;
}

}  // namespace zelvo::lan_client
