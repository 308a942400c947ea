/*
 * Plain value records describing the application and its transports, compared member by member,
 * with JSON conversions that nest each transport's object inside the capabilities.
 */
#pragma once

#include <string>
#include <vector>

#include "models/ble_device_session.hpp"

namespace zelvo::models {

// One transport the application offers and whether it is usable now.
struct TransportStatus {
  std::string kind{};
  std::string label{};
  bool ready = false;
  std::string phase{};
  std::string summary{};

  friend bool operator==(const TransportStatus&, const TransportStatus&) = default;
};

struct AppCapabilities {
  std::string app_name{};
  std::string app_version{};
  // Order matters: equality compares element by element, and to_json writes the list in this
  // sequence.
  std::vector<TransportStatus> transports{};
  std::string next_milestone{};

  friend bool operator==(const AppCapabilities&, const AppCapabilities&) = default;
};

Json to_json(const TransportStatus& status);
Json to_json(const AppCapabilities& capabilities);

}  // namespace zelvo::models
