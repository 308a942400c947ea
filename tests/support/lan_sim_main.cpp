// A simulated LAN controller as a program, for end-to-end runs of the real
// window:
//
//   zelvo-lan-sim --key <LAN key, padded base64> [--serial <serial>]
//
// Serves the sealed command lane, live output and provisioning on 127.0.0.1
// (ports of the system's choosing) and prints them as one JSON line,
// {"tcp":…,"udp":…,"provision":…}. Then it takes commands, one a line, on its
// standard input, answering each with one JSON line:
//   trip <output> <code> <measured> <threshold> <active 0|1>   → {"ok":true}
//   status <port>      sends a status report to 127.0.0.1:<port> → {"ok":true}
//   requests           the LAN commands received so far → ["get_build_info",…]
//   report             the status report it would send now
// It ends at the end of its input, on "quit", or on SIGTERM.

#include "devsim/lan_controller.hpp"
#include "lan_client/keys.hpp"
#include "platform/runtime/runtime.hpp"

#include <iostream>
#include <sstream>
#include <string>

namespace {

nlohmann::json fail(const std::string& why) { return {{"ok", false}, {"error", why}}; }

nlohmann::json run(zelvo::devsim::LanController& controller, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "trip") {
    std::size_t output = 0;
    std::string code;
    double measured = 0;
    double threshold = 0;
    int active = 0;
    if (!(in >> output >> code >> measured >> threshold >> active)) return fail("trip <output> <code> <measured> <threshold> <0|1>");
    controller.trip_output(output, code, measured, threshold, active != 0);
    return {{"ok", true}};
  }
  if (verb == "status") {
    unsigned port = 0;
    if (!(in >> port) || port == 0 || port > 65535) return fail("status <port>");
    auto sent = controller.send_status("127.0.0.1", static_cast<std::uint16_t>(port));
    return sent ? nlohmann::json{{"ok", true}} : fail(sent.error());
  }
  if (verb == "requests") {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& request : controller.requests()) names.push_back(request.command);
    return names;
  }
  if (verb == "report") return nlohmann::json::parse(controller.status_report());
  return fail("unknown command " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_text;
  std::string serial = "SIM0001";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--key") {
      key_text = argv[i + 1];
    } else if (flag == "--serial") {
      serial = argv[i + 1];
    } else {
      std::cerr << "zelvo-lan-sim: unknown option " << flag << '\n';
      return 2;
    }
  }
  auto key = zelvo::lan_client::decode_key(key_text);
  if (!key) {
    std::cerr << "zelvo-lan-sim: " << key.error() << '\n';
    return 2;
  }

  zelvo::platform::runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  runtime.start();
  zelvo::devsim::LanController controller(runtime.executor(), {.key = *key, .serial = serial});
  if (auto started = controller.start(); !started) {
    std::cerr << "zelvo-lan-sim: " << started.error() << '\n';
    return 1;
  }
  std::cout << nlohmann::json{{"tcp", controller.tcp_port()}, {"udp", controller.udp_port()}, {"provision", controller.provision_port()}}.dump()
            << std::endl;

  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line.empty()) continue;
    std::cout << run(controller, line).dump() << std::endl;
  }
  controller.stop();
  return 0;
}
