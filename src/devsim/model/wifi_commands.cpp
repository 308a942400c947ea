// WiFi: the stored configuration (its password included, as the firmware
// answers it), the status, the scan and a new configuration.

#include "devsim/model/groups.hpp"

namespace zelvo::devsim {

std::optional<ModelReply> wifi_commands(ControllerModel::State& s, const ModelRequest& request, const ModelArgs& args) {
  const std::string& name = request.name;
  if (name == "GET_WIFI") return ModelReply::raw(s.wifi.config().dump());
  if (name == "GET_WIFI_STATUS") return ModelReply::raw(s.wifi.status().dump());
  if (name == "SCAN_WIFI") return ModelReply::raw(s.wifi.scan().dump());
  if (name == "SET_WIFI") {
    if (!s.wifi.set(nlohmann::json::parse(args.text, nullptr, false))) return ModelReply::refuse("bad_config");
    return request.road == Road::legacy ? ModelReply::done() : ModelReply::json({{"status", "ok"}});
  }
  return std::nullopt;
}

}  // namespace zelvo::devsim
