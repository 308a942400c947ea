/*
 * Simulates a controller's WiFi without timers: set() and restore() merge members into one stored
 * JSON object and stamp a start time, and status() works out the connection from that object, the
 * stamp and the caller's `now`. A join therefore completes only in the sense that a later status()
 * call finds enough time gone by.
 */
#include "devsim/wifi_model.hpp"

namespace zelvo::devsim {

using Json = nlohmann::json;

WifiModel::WifiModel(WifiOptions options)
    : options_(std::move(options)),
      config_(Json{{"type", "station"}, {"ssid", ""}, {"password", ""}, {"enabled", true}}) {}

Json WifiModel::config() const { return config_; }

bool WifiModel::set(const Json& config, Clock::time_point now) {
  if (!config.is_object()) return false;
  if (options_.keep_old_network) {
    // Taken before the merge and the new stamp, because status() reads both. While an earlier
    // station join is still pending it returns kept_ itself, so several changes in a row still
    // hold on to the network last joined.
    const Json before = status(now);
    if (before["connected"] == true && before["mode"] == "station") kept_ = before;
  }
  // Members not sent keep their stored values, as the firmware merges a partial config.
  for (const auto& [key, value] : config.items()) config_[key] = value;
  configured_at_ = now;
  configured_ = true;
  return true;
}

std::optional<Json> WifiModel::kept_config() const {
  if (!configured_) return std::nullopt;
  return config_;
}

void WifiModel::restore(const Json& config) {
  if (!config.is_object()) return;
  for (const auto& [key, value] : config.items()) config_[key] = value;
  // Long since joined: the join time runs from the boot this start stands for, not from now.
  configured_at_ = Clock::time_point{};
  configured_ = true;
}

void WifiModel::set_station_ip(std::string ip) { options_.station_ip = std::move(ip); }

const SimNetwork* WifiModel::joinable() const {
  const std::string ssid = config_.value("ssid", "");
  const std::string password = config_.value("password", "");
  for (const auto& network : options_.networks) {
    // The first network of that name decides, and a later duplicate is not tried. An open network
    // accepts any password.
    if (network.ssid == ssid) return !network.secure || network.password == password ? &network : nullptr;
  }
  return nullptr;
}

Json WifiModel::status(Clock::time_point now) const {
  if (config_.value("enabled", true) == false) {
    return Json{{"connected", false}, {"mode", "off"}, {"ssid", nullptr}, {"ip", nullptr}};
  }
  const std::string ssid = config_.value("ssid", "");
  if (config_.value("type", "station") == "ap") {
    return Json{{"connected", true}, {"mode", "ap"}, {"ssid", ssid}, {"ip", options_.ap_ip}, {"clients", 0}};
  }
  const SimNetwork* network = ssid.empty() ? nullptr : joinable();
  // With the default 3000 ms, a join to Garage set at t is still pending at t + 2999 ms and
  // reports rssi -72 from t + 3000 ms.
  if (network && now - configured_at_ >= options_.join_time) {
    return Json{{"connected", true}, {"mode", "station"}, {"ssid", ssid}, {"ip", options_.station_ip}, {"rssi", network->rssi}};
  }
  if (kept_) return *kept_;
  return Json{{"connected", false}, {"mode", "station"}, {"ssid", ssid.empty() ? Json() : Json(ssid)}, {"ip", nullptr}};
}

Json WifiModel::scan() const {
  Json list = Json::array();
  if (config_.value("enabled", true) == false) return list;
  for (const auto& network : options_.networks) {
    list.push_back({{"ssid", network.ssid}, {"rssi", network.rssi}, {"secure", network.secure}});
  }
  return list;
}

}  // namespace zelvo::devsim
