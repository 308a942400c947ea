/*
 * Turns one name=number argument into a change to a Limits value. A table pairs the names of
 * duration fields with pointers to members; set_limit() splits the argument, parses the number and
 * then looks the name up. A refused argument leaves the limits as they were.
 */
#include "harness/limits_args.hpp"

#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace zelvo::harness {
namespace {

using device_service::Limits;
using Field = Limits::Duration Limits::*;

// A further duration becomes settable by adding a row here. The byte count is handled apart, since
// its type does not fit Field.
constexpr std::pair<std::string_view, Field> kDurations[] = {
    {"initialize_scan_stop", &Limits::initialize_scan_stop},
    {"connect", &Limits::connect},
    {"discovery", &Limits::discovery},
    {"listener_ready", &Limits::listener_ready},
    {"session_start_reply", &Limits::session_start_reply},
    {"unlock_reply", &Limits::unlock_reply},
    {"listener_idle", &Limits::listener_idle},
    {"adoption_scan_window", &Limits::adoption_scan_window},
    {"adoption_reply", &Limits::adoption_reply},
    {"secure_reply", &Limits::secure_reply},
    {"secure_write", &Limits::secure_write},
    {"legacy_write", &Limits::legacy_write},
    {"legacy_stage_ack", &Limits::legacy_stage_ack},
    {"legacy_ack_poll", &Limits::legacy_ack_poll},
    {"quick_write", &Limits::quick_write},
    {"device_info_read", &Limits::device_info_read},
    {"legacy_quiet", &Limits::legacy_quiet},
    {"legacy_quiet_max", &Limits::legacy_quiet_max},
    {"secure_quiet", &Limits::secure_quiet},
    {"secure_quiet_max", &Limits::secure_quiet_max},
};

}  // namespace

Status set_limit(Limits& limits, std::string_view assignment) {
  // Splits at the first equals sign, so "a=b=3" gives the name a and the digits "b=3", which are
  // refused.
  const auto equals = assignment.find('=');
  if (equals == std::string_view::npos) return fail("a limit is <name>=<number>: " + std::string(assignment));
  const auto name = assignment.substr(0, equals);
  const auto digits = assignment.substr(equals + 1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit: "8s" yields 8 with end short of the
  // text. A sign, an empty text or a number past 64 bits sets ec. The number is judged before the
  // name.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) {
    return fail("the limit " + std::string(name) + " needs a whole number, not " + std::string(digits));
  }
  if (name == "legacy_reply_bytes") {
    limits.legacy_reply_bytes = value;
    return {};
  }
  for (const auto& [known, field] : kDurations) {
    if (known == name) {
      limits.*field = std::chrono::milliseconds(value);
      return {};
    }
  }
  return fail("no limit is named " + std::string(name));
}

}  // namespace zelvo::harness
