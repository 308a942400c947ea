/*
 * Builds JSON objects whose keys keep the order of assignment, because Json is the ordered type.
 */
#include "models/app_capabilities.hpp"

namespace zelvo::models {

Json to_json(const TransportStatus& t) {
  Json out = Json::object();
  out["kind"] = t.kind;
  out["label"] = t.label;
  out["ready"] = t.ready;
  out["phase"] = t.phase;
  out["summary"] = t.summary;
  return out;
}

Json to_json(const AppCapabilities& c) {
  // Starting from an explicit array makes an empty transport list come out as [] rather than null.
  Json transports = Json::array();
  for (const auto& t : c.transports) transports.push_back(to_json(t));
  Json out = Json::object();
  out["appName"] = c.app_name;
  out["appVersion"] = c.app_version;
  out["transports"] = std::move(transports);
  out["nextMilestone"] = c.next_milestone;
  return out;
}

}  // namespace zelvo::models
