// The simulated LAN controller as a program, for end-to-end runs of the real
// window:
//
//   zelvo-lan-sim --key <base64 LAN key> [--serial <serial>]
//
// Serves on 127.0.0.1 (free ports), prints "ready <tcp port> <udp port>" once
// listening and runs until SIGTERM or SIGINT. It downloads media from the
// application's media server over loopback like a controller on the network.

#include "devsim/lan_controller.hpp"
#include "lan_client/keys.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/runtime/runtime.hpp"

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <string>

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
  const auto decoded = zelvo::platform::encoding::base64_decode(key_text);
  zelvo::lan_client::Key key{};
  if (!decoded || decoded->size() != key.size()) {
    std::cerr << "zelvo-lan-sim: --key must be 32 bytes in base64\n";
    return 2;
  }
  std::copy(decoded->begin(), decoded->end(), key.begin());

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  zelvo::platform::runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  runtime.start();
  {
    zelvo::devsim::LanControllerOptions options;
    options.key = key;
    options.serial = serial;
    zelvo::devsim::LanController controller(runtime.executor(), options);
    if (auto started = controller.start(); !started) {
      std::cerr << "zelvo-lan-sim: " << started.error() << '\n';
      return 1;
    }
    std::cout << "ready " << controller.tcp_port() << ' ' << controller.udp_port() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    controller.stop();
  }
  runtime.stop();
  return 0;
}
