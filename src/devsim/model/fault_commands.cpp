// Output protection: the currents the outputs draw, the outputs the controller
// cut for drawing too much or too little, and the user's acknowledgement and
// reset of those faults. An amperage read answers in the status-report form
// (boot, uptime, fault sequence and the faults), as the LAN reports do.

#include "devsim/model/groups.hpp"

#include <algorithm>

namespace zelvo::devsim {

namespace {

// What an energised output draws in this simulation.
constexpr double kOnAmps = 0.42;

ModelJson amperage_reply(const ControllerModel::State& s) {
  ModelJson amps = ModelJson::array();
  ModelJson outputs = ModelJson::array();
  for (std::size_t i = 1; i <= s.output_count().value_or(0); ++i) {
    const auto it = s.outputs.find(static_cast<std::uint32_t>(i));
    const double value = it != s.outputs.end() && it->second ? kOnAmps : 0.0;
    amps.push_back(value);
    outputs.push_back({{"id", i}, {"amps", value}});
  }
  ModelJson reply = {{"amperage", amps}, {"outputs", outputs}, {"faults", s.trips}, {"fault_seq", s.fault_seq},
                     {"boot", s.boot}};
  if (s.reports_uptime) reply["up"] = s.up_ms();
  return reply;
}

}  // namespace

std::uint64_t ControllerModel::State::up_ms() const {
  const auto since = std::chrono::steady_clock::now() - booted;
  // Never 0: a report without an uptime cannot be ordered.
  return std::max<std::uint64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void ControllerModel::trip_output(std::uint32_t output, std::string code, double measured, double threshold,
                                  bool active) {
  std::lock_guard lock(mutex_);
  auto& s = *state_;
  auto it = std::find_if(s.trips.begin(), s.trips.end(), [&](const ModelJson& t) { return t["id"] == output; });
  const std::uint64_t count = it == s.trips.end() ? 1 : (*it)["count"].get<std::uint64_t>() + 1;
  ModelJson trip = {{"id", output},    {"code", std::move(code)}, {"measured", measured}, {"threshold", threshold},
                    {"at", s.up_ms()}, {"count", count},          {"active", active}};
  if (it == s.trips.end()) {
    s.trips.push_back(std::move(trip));
  } else {
    *it = std::move(trip);
  }
  // The controller cuts a faulted output itself.
  if (active) s.outputs[output] = false;
  ++s.fault_seq;
}

std::optional<ModelReply> fault_commands(ControllerModel::State& s, const ModelRequest& request, const ModelArgs&) {
  const std::string& name = request.name;
  const bool legacy = request.road == Road::legacy;
  if (name == "GET_OUTPUT_AMPERAGE") return ModelReply::json(amperage_reply(s));
  if (name == "ACK_FAULTS") {
    // Acknowledged faults stop counting as active; their trip counts stay.
    for (auto& trip : s.trips) trip["active"] = false;
    ++s.fault_seq;
    return legacy ? ModelReply::done() : ModelReply::json({{"status", "ok"}});
  }
  if (name == "RESET_FAULT_COUNTS") {
    s.trips.clear();
    ++s.fault_seq;
    return legacy ? ModelReply::done() : ModelReply::json({{"status", "ok"}});
  }
  return std::nullopt;
}

}  // namespace zelvo::devsim
