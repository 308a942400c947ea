// The DC motor driver: enable, speed, direction, dial (potentiometer) mode and
// the software overload protection, by their Bluetooth texts; and the LAN's
// run and stop, which holds the motor only while runs keep coming.
//
// Overload: while enabled, the current is the full-load current scaled by the
// speed. Above the limit for the response time it trips: the fault shows and
// the driver retries; after the trips-before-latch count it latches and cuts
// the output. In count mode every trip since the last re-enable counts, in
// window mode the trips within the window. Enabling the motor clears the
// fault, the latch and the count.

#include "devsim/model/groups.hpp"

#include <algorithm>
#include <cmath>

namespace zelvo::devsim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Dial voltage that stands for 100 percent: 1650 mV reads as 50, and anything above 3300 mV is
// held at 100.
constexpr int kDialFullScaleMv = 3300;

// Accepts the boolean true or the text "true"; other values, the number 1 included, count as
// false.
bool truthy(const ModelJson& value) { return value.is_boolean() ? value.get<bool>() : value == "true"; }

int dial_speed(const ModelMotor& m) {
  return std::clamp(static_cast<int>(std::lround(m.pot_mv * 100.0 / kDialFullScaleMv)), 0, 100);
}

// The speed in effect. In dial mode the stored speed is kept but not used, so it applies again
// when dial mode ends.
int speed_now(const ModelMotor& m) { return m.pot_mode ? dial_speed(m) : m.speed; }

// A disabled or latched motor draws nothing, which is how a latch cuts the output without clearing
// the enabled flag. Otherwise the result is rounded to hundredths: 7.35 A full load at 33 percent
// is 2.4255, given as 2.43.
double amps_now(const ModelMotor& m) {
  if (!m.enabled || m.fault_latched) return 0;
  return std::round(m.full_load_amps * speed_now(m) / 100.0 * 100) / 100;
}

ModelJson status_of(const ModelMotor& m) {
  return {{"enabled", m.enabled},         {"speed", speed_now(m)},           {"direction", m.direction},
          {"fault", m.fault},             {"pot_mode", m.pot_mode},          {"pot_mv", m.pot_mv},
          {"amps", amps_now(m)},          {"amp_limit", m.amp_limit},        {"fault_latched", m.fault_latched},
          {"debounce_ms", m.debounce_ms}, {"max_trips", m.max_trips},        {"trip_mode", m.trip_mode},
          {"window_ms", m.window_ms}};
}

std::optional<bool> bool_member(const ModelArgs& args, const char* key) {
  if (!args.json.is_object() || !args.json.contains(key) || !args.json[key].is_boolean()) return std::nullopt;
  return args.json[key].get<bool>();
}

std::optional<double> number_member(const ModelArgs& args, const char* key) {
  if (!args.json.is_object() || !args.json.contains(key) || !args.json[key].is_number()) return std::nullopt;
  return args.json[key].get<double>();
}

// Ends a run but leaves fault, latch and trip count in place, so stopping is no way to reset the
// protection.
void stop(ModelMotor& m) {
  m.enabled = false;
  m.speed = 0;
  m.lan_run = false;
  m.over_since.reset();
}

// Records one trip and decides whether it latches. With a maximum of 3 and a window of 60 s, trips
// at 0, 50 and 70 s latch in count mode, but in window mode the first has expired by then and only
// two count.
void trip(ModelMotor& m, SteadyClock::time_point now) {
  m.fault = true;
  // The overload must last the whole response time again before the next trip.
  m.over_since.reset();
  m.trips += 1;
  m.trip_times.push_back(now);
  const auto window = std::chrono::milliseconds(m.window_ms);
  std::erase_if(m.trip_times, [&](auto at) { return now - at > window; });
  const auto counted = m.trip_mode == "count" ? m.trips : static_cast<int>(m.trip_times.size());
  if (counted >= m.max_trips) m.fault_latched = true;
}

ModelReply apply_limit(ModelMotor& m, const ModelArgs& args) {
  if (!args.json.is_object()) return ModelReply::refuse("bad amp limit");
  const auto limit = number_member(args, "limit_a");
  // A limit of 0 is accepted and turns the protection off, because settle_motor skips its check
  // when the limit is not above 0.
  if (limit && *limit < 0) return ModelReply::refuse("bad amp limit");
  if (limit) m.amp_limit = *limit;
  if (auto v = number_member(args, "debounce_ms")) m.debounce_ms = std::max(0, static_cast<int>(*v));
  // At least 1, so a request for 0 means the first trip latches.
  if (auto v = number_member(args, "max_trips")) m.max_trips = std::max(1, static_cast<int>(*v));
  if (auto v = number_member(args, "window_ms")) m.window_ms = std::max(0, static_cast<int>(*v));
  if (auto mode = args.text_member("trip_mode")) {
    if (*mode != "count" && *mode != "window") return ModelReply::refuse("bad trip mode");
    m.trip_mode = *mode;
  }
  return ModelReply::json(status_of(m));
}

}  // namespace

bool ControllerModel::State::has_motor() const {
  // A configured answer wins over the files, in both directions: false hides a motor that
  // controller.json lists.
  if (identity.motor) return *identity.motor;
  const auto controller = json_file("/controller.json");
  if (!controller.is_object()) return false;
  if (controller.contains("modules") && controller["modules"].is_object() && controller["modules"].contains("motor") &&
      truthy(controller["modules"]["motor"])) {
    return true;
  }
  if (!controller.contains("peripherals") || !controller["peripherals"].is_object()) return false;
  // Without a motor module, one output of type "motor" is enough.
  const auto& outputs = controller["peripherals"].value("outputs", ModelJson::array());
  return std::any_of(outputs.begin(), outputs.end(),
                     [](const ModelJson& o) { return o.is_object() && o.value("type", "") == "motor"; });
}

// No timer runs: time has an effect only when this is called, and one call makes at most one trip,
// however long the overload lasted. Callers therefore settle before they read or change the motor.
void ControllerModel::State::settle_motor() {
  auto& m = motor;
  const auto now = SteadyClock::now();
  // Comes before the current check, so a LAN run that has expired stops instead of tripping.
  if (m.lan_run && now > m.lan_deadline) stop(m);
  if (!m.enabled || m.amp_limit <= 0 || m.fault_latched) {
    m.over_since.reset();
    return;
  }
  if (amps_now(m) <= m.amp_limit) {
    m.over_since.reset();
    return;
  }
  // The first call that sees the overload starts the clock, and a later one trips. With a response
  // time of 0 the same call does both.
  if (!m.over_since) m.over_since = now;
  if (now - *m.over_since >= std::chrono::milliseconds(m.debounce_ms)) trip(m, now);
}

std::optional<ModelReply> motor_commands(ControllerModel::State& s, const ModelRequest& request, const ModelArgs& args) {
  const auto& name = request.name;
  if (!name.starts_with("MOTOR_")) return std::nullopt;
  // Every name starting with MOTOR_ is refused on a controller without a motor, even one this
  // group does not know.
  if (!s.has_motor()) return ModelReply::refuse("no_motor");
  // Applies what happened since the last request, so an expired run or a due trip is in place
  // before this command acts.
  s.settle_motor();
  auto& m = s.motor;
  // Settles again because the new values may begin or end an overload, then answers with the
  // resulting status.
  const auto changed = [&]() {
    s.settle_motor();
    return ModelReply::json(status_of(m));
  };
  if (name == "MOTOR_GET_STATUS") return ModelReply::json(status_of(m));
  if (name == "MOTOR_SET_ENABLE") {
    const auto enable = bool_member(args, "enable");
    if (!enable) return ModelReply::refuse("bad enable");
    m.enabled = *enable;
    // Ends the LAN's hold: a motor enabled here keeps running when no more LAN runs arrive.
    m.lan_run = false;
    // Enabling is how a fault is reset and a latch re-enabled.
    if (*enable) {
      m.fault = false;
      m.fault_latched = false;
      m.trips = 0;
      m.trip_times.clear();
    }
    return changed();
  }
  if (name == "MOTOR_SET_SPEED") {
    const auto speed = number_member(args, "speed");
    if (!speed) return ModelReply::refuse("bad speed");
    // Rounded, then held to 0 to 100: 49.6 becomes 50 and 130 becomes 100.
    m.speed = std::clamp(static_cast<int>(std::lround(*speed)), 0, 100);
    return changed();
  }
  if (name == "MOTOR_SET_DIRECTION") {
    const auto direction = args.text_member("direction");
    if (direction != "forward" && direction != "reverse") return ModelReply::refuse("bad direction");
    m.direction = *direction;
    return changed();
  }
  if (name == "MOTOR_SET_POT_MODE") {
    const auto enable = bool_member(args, "enable");
    if (!enable) return ModelReply::refuse("bad enable");
    m.pot_mode = *enable;
    return changed();
  }
  if (name == "MOTOR_SET_AMP_LIMIT") return apply_limit(m, args);
  if (name == "MOTOR_CONTROL") {
    const auto action = args.text_member("action");
    if (action == "stop") {
      stop(m);
      return changed();
    }
    if (action != "run") return ModelReply::refuse("bad_action");
    // A run without a speed runs at 0; the previous speed is not reused.
    const auto speed = number_member(args, "speed").value_or(0);
    m.speed = std::clamp(static_cast<int>(std::lround(speed)), 0, 100);
    // Unlike MOTOR_SET_DIRECTION, a missing or unknown direction is not refused here; the motor
    // keeps the one it had.
    if (auto direction = args.text_member("direction"); direction == "forward" || direction == "reverse") {
      m.direction = *direction;
    }
    // A run does not clear a fault or a latch, so a latched motor still draws no current until
    // MOTOR_SET_ENABLE resets it.
    m.enabled = true;
    m.lan_run = true;
    // Each run moves the deadline on, so the sender must repeat it within the keep-alive time.
    m.lan_deadline = SteadyClock::now() + s.identity.motor_keepalive;
    return changed();
  }
  return std::nullopt;
}

}  // namespace zelvo::devsim
