#pragma once

// A controller's WiFi as its firmware keeps it: the stored configuration
// (station or access point, on or off, with members it does not know kept as
// given), the networks in range, and the join that follows a new station
// configuration: connected after the join time when a network of that name
// is in range and the password matches it, never otherwise. Some firmware
// stays on the network it was on until a join succeeds (`keep_old_network`).


#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo::devsim {

struct SimNetwork {
  std::string ssid;
  int rssi = -60;
  bool secure = true;
  std::string password;
};

struct WifiOptions {
  std::vector<SimNetwork> networks = {
      {"Haunted-House", -58, true, "boo-12345"},
      {"Garage", -72, true, "workbench"},
      {"Guest Wing", -84, false, ""},
  };
  std::chrono::milliseconds join_time{3000};
  // While a new network is not (yet) joined, report the one the controller was on.
  bool keep_old_network = false;
  std::string station_ip = "192.168.4.23";
  std::string ap_ip = "192.168.4.1";
};

class WifiModel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WifiModel(WifiOptions options = {});

  // GET_WIFI: the stored configuration.
  nlohmann::json config() const;
  // GET_WIFI_STATUS at `now`: {connected, mode, ssid, ip, rssi | clients}.
  nlohmann::json status(Clock::time_point now = Clock::now()) const;
  // SCAN_WIFI: the networks in range; none while WiFi is off.
  nlohmann::json scan() const;
  // SET_WIFI: stores the configuration (an object) and starts the join; false for anything else.
  bool set(const nlohmann::json& config, Clock::time_point now = Clock::now());
  // The address the controller gets on a network it joins (where its LAN side listens).
  void set_station_ip(std::string ip);
  // The configuration a SET_WIFI stored, kept in flash; none before the first.
  std::optional<nlohmann::json> kept_config() const;
  // At start, the configuration kept from before: the controller is on that
  // network at once when it is in range and the password matches.
  void restore(const nlohmann::json& config);

 private:
  const SimNetwork* joinable() const;

  WifiOptions options_;
  nlohmann::json config_;
  Clock::time_point configured_at_{};
  bool configured_ = false;
  // The station network's status the controller stays on, with keep_old_network.
  std::optional<nlohmann::json> kept_;
};

}  // namespace zelvo::devsim
