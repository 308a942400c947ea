#pragma once

// What both kinds of simulated controller share: a fault meant for one
// command only, and the link drop of a restart.

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::devsim {

// The next command named `command` (its word, upper case) is taken and never
// answered (`silent`), or answered `latency` later than the controller's
// other answers. Used up by that one command.
struct CommandFault {
  std::string command;
  bool silent = false;
  std::chrono::milliseconds latency{0};
  // Refused as the firmware refuses a command it cannot carry out: ERROR on a
  // legacy controller, result InvalidArgs on a secure one (every frame of a
  // staged upload that names the command, until one takes it).
  bool refused = false;
};

// Takes the first fault for `command` out of `faults`.
inline std::optional<CommandFault> take_command_fault(std::vector<CommandFault>& faults, std::string_view command) {
  auto it = std::ranges::find_if(faults, [&](const CommandFault& f) { return f.command == command; });
  if (it == faults.end()) return std::nullopt;
  auto fault = std::move(*it);
  faults.erase(it);
  return fault;
}

// How long after its last answer a controller that was told to REBOOT drops
// its link, so that the answer is out first.
inline constexpr std::chrono::milliseconds kRebootLinkDrop{50};

// Drops the controller's own link when it restarts; set by whoever put it on
// the radio (a controller knows nothing of the peripheral that carries it).
using LinkDropper = std::function<void()>;

}  // namespace zelvo::devsim
