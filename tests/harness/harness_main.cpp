// The window-less native bridge for tests: the application's dispatcher and
// device service on the simulated radio and controllers, driven one JSON line
// at a time over a descriptor of its own (the native log keeps standard output
// and standard error). See envelope.hpp for the lines and sim_knobs.hpp for the
// control lines; README.md ("The native side without a window") for its use.
//
//   zelvo-harness --sim-devices <controllers.json> --data-dir <dir>
//                 [--protocol-fd 3] [--limit <name>=<ms>]… [--link-timing real|instant]
//
// The end of input on the protocol descriptor stops it.

#include <poll.h>
#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/lan_twins.hpp"
#include "devsim/link_control.hpp"
#include "devsim/sim_devices.hpp"
#include "enrollment_store/enrollment_store.hpp"
#include "harness/envelope.hpp"
#include "harness/harness_app.hpp"
#include "harness/limits_args.hpp"
#include "harness/sim_knobs.hpp"
#include "lib/command_args.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup.hpp"
#include "platform/ble/sim_central.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace zelvo;
namespace shell = platform::shell;

struct Arguments {
  std::filesystem::path sim_devices;
  std::filesystem::path data_dir;
  int fd = 3;
  device_service::Limits limits;
  bool instant_link = false;
};

Result<Arguments> parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--sim-devices") {
      a.sim_devices = value;
    } else if (arg == "--data-dir") {
      a.data_dir = value;
    } else if (arg == "--protocol-fd") {
      a.fd = std::stoi(value);
    } else if (arg == "--limit") {
      if (auto set = harness::set_limit(a.limits, value); !set) return fail(set.error());
    } else if (arg == "--link-timing") {
      if (value != "real" && value != "instant") return fail("--link-timing is real or instant");
      a.instant_link = value == "instant";
    } else {
      return fail("unknown argument " + std::string(arg));
    }
  }
  if (a.sim_devices.empty() || a.data_dir.empty()) return fail("--sim-devices and --data-dir are required");
  return a;
}

void write_all(int fd, const std::string& line) {
  std::string out = line + '\n';
  std::size_t at = 0;
  while (at < out.size()) {
    const auto n = ::write(fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone; the end of input follows
    at += static_cast<std::size_t>(n);
  }
}

class Bridge {
 public:
  Bridge(harness::HarnessApp& app, harness::SimKnobs& knobs) : app_(app), knobs_(knobs) {}

  void line(std::string_view text) {
    auto read = harness::read_line(text);
    std::visit([this](auto& l) { take(l); }, read);
  }

 private:
  // Answers go back through the main thread, as the window's do.
  shell::Responder responder(harness::Json id) {
    auto handle = app_.handle();
    auto& app = app_;
    auto deliver = [handle, &app, id](Result<harness::Json> answer) {
      auto line = answer ? harness::value_line(id, *answer) : harness::error_line(id, answer.error());
      handle->run_on_main([&app, line = std::move(line)] { app.write_line(line); });
    };
    auto deliver_text = [handle, &app, id](shell::Responder::JsonText text) {
      auto line = harness::value_text_line(id, *text);
      handle->run_on_main([&app, line = std::move(line)] { app.write_line(line); });
    };
    return shell::Responder(std::move(deliver), std::move(deliver_text));
  }

  void take(harness::CallLine& l) {
    auto name = l.call.name;
    auto r = responder(l.id);
    if (!lib::dispatch(app_, std::move(l.call), r)) r.reject(lib::command_not_found(name));
  }

  void take(harness::ShellLine& l) {
    // Every event reaches the bridge's reader, which keeps its own listeners.
    if (l.module == "event" && (l.command == "listen" || l.command == "unlisten")) {
      return app_.write_line(harness::value_line(l.id, nullptr));
    }
    app_.write_line(harness::error_line(l.id, harness::without_window(l.module, l.command)));
  }

  void take(harness::SimLine& l) {
    Result<harness::Json> answer = fail("");
    try {
      answer = knobs_.apply(l.sim);
    } catch (const std::exception& e) {
      answer = fail(std::string("unreadable control line: ") + e.what());
    }
    if (!l.id) {
      if (!answer) app_.write_line(harness::unanswerable_line(answer.error()));
      return;
    }
    app_.write_line(answer ? harness::value_line(*l.id, *answer) : harness::error_line(*l.id, answer.error()));
  }

  void take(harness::BadLine& l) {
    app_.write_line(l.id ? harness::error_line(*l.id, l.error) : harness::unanswerable_line(l.error));
  }

  harness::HarnessApp& app_;
  harness::SimKnobs& knobs_;
};

int run(const Arguments& a) {
  // Keys live in memory: a run starts with none and leaves none behind.
  enrollment_store::use_credential_store(std::make_shared<platform::credentials::MemoryCredentials>());
  std::filesystem::create_directories(a.data_dir);

  harness::HarnessApp app({.data_dir = a.data_dir, .write_line = [fd = a.fd](const std::string& l) { write_all(fd, l); }});
  platform::ble::SimCentral::Options radio;
  if (a.instant_link) radio.timing = platform::ble::SimLinkTiming::instant();
  auto central = std::make_shared<platform::ble::SimCentral>(radio);
  auto devices = devsim::add_sim_devices_from_file(a.sim_devices, *central);
  if (!devices) {
    std::cerr << "[harness] " << devices.error() << '\n';
    return 2;
  }
  auto links = std::make_shared<devsim::LinkControl>(*devices);
  devsim::LinkFileWatcher watcher(devsim::link_file_for(a.sim_devices), links, *devices);
  devsim::LanTwins twins(*devices);
  for (const auto& twin : twins.twins()) {
    std::cerr << "[harness] " << twin.id << " answers on the network at " << twin.address << " once it has joined WiFi\n";
  }
  harness::SimKnobs knobs(*devices, links, central, &twins);
  if (auto ready = lib::setup_with(app, central, a.limits); !ready) {
    std::cerr << "[harness] setup failed: " << ready.error() << '\n';
    return 2;
  }

  Bridge bridge(app, knobs);
  std::string pending;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{a.fd, POLLIN, 0}, {app.wake_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto n = ::read(a.fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const auto text = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        bridge.line(text);
        app.pump();
      }
    }
    if (fds[1].revents & POLLIN) app.pump();
  }
  std::cerr << "[harness] end of input: stopping\n";
  // The end of input is the window's quit: what the last calls queued is
  // delivered, then the shutdown handlers run (held outputs go off) while the
  // runtime still runs, and only then does the runtime stop.
  app.pump();
  app.shut_down();
  app.pump();
  app.runtime().stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away shows as the end of input, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto arguments = parse(argc, argv);
  if (!arguments) {
    std::cerr << "zelvo-harness: " << arguments.error() << '\n';
    return 2;
  }
  try {
    return run(*arguments);
  } catch (const std::exception& e) {
    std::cerr << "zelvo-harness: " << e.what() << '\n';
    return 1;
  }
}
