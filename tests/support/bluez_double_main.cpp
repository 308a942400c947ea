// The BlueZ double as a program, for end-to-end runs of the real window:
//
//   zelvo-bluez-double [--bus <address>] [--devices <json file>]
//
// Owns org.bluez on the bus (default: DBUS_SYSTEM_BUS_ADDRESS) and carries the
// simulated controllers the file describes (the ZELVO_SIM_DEVICES format), on a
// simulated radio with the default link timing. Prints "ready" once published
// and runs until SIGTERM or SIGINT.

#include "devsim/sim_devices.hpp"
#include "platform/ble/sim_central.hpp"
#include "support/bluez_double.hpp"

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string bus;
  std::string devices;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bus") {
      bus = argv[i + 1];
    } else if (flag == "--devices") {
      devices = argv[i + 1];
    } else {
      std::cerr << "zelvo-bluez-double: unknown option " << flag << '\n';
      return 2;
    }
  }
  if (bus.empty()) {
    if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) bus = env;
  }
  if (bus.empty()) {
    std::cerr << "zelvo-bluez-double: no bus (--bus or DBUS_SYSTEM_BUS_ADDRESS)\n";
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  auto radio = std::make_shared<zelvo::platform::ble::SimCentral>();
  if (!devices.empty()) {
    auto added = zelvo::devsim::add_sim_devices_from_file(devices, *radio);
    if (!added) {
      std::cerr << "zelvo-bluez-double: " << added.error() << '\n';
      return 1;
    }
  }
  auto double_ = zelvo::testing::BluezDouble::start(radio, {.bus_address = bus});
  if (!double_) {
    std::cerr << "zelvo-bluez-double: " << double_.error() << '\n';
    return 1;
  }
  std::cout << "ready" << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
