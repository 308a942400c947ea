// The front end's 300 ms poll, get_ble_scan_snapshot with 20 sessions, through
// the dispatcher, against a no-op command through the same dispatcher
// machinery (a table entry made by the same template: arguments taken, a task
// spawned on the runtime, the answer handed back), measured in the same run.
// Each answer is handed on as the window would hand it to the page: a value is
// encoded to JSON text there, a text goes as it is.
//
//   noop                 an asynchronous command answering {}
//   snapshot_unchanged   the whole snapshot while nothing changed
//   snapshot_held        the page's poll while nothing changed: it names the
//                        revision it holds and is told only that
//   snapshot_changed     the poll after one change of the state each time
//
// CPU time of the whole process (every runtime thread) per call: what the poll
// costs the machine, and steadier than wall time when the machine is shared.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "devsim/legacy_controller.hpp"
#include "devsim/secure_controller.hpp"
#include "device_service/device_service.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatcher.hpp"
#include "platform/ble/sim_central.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/bridge_protocol.hpp"
#include "ratio_reporter.hpp"
#include "support/headless_shell.hpp"

namespace {

namespace ble = zelvo::platform::ble;
namespace ds = zelvo::device_service;
namespace shell = zelvo::platform::shell;
using zelvo::Result;

constexpr int kSessions = 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_snapshot: %s\n", what.c_str());
  std::abort();
}

asio::awaitable<Result<shell::Json>> noop_body() { co_return shell::Json::object(); }

struct Rig {
  zelvo::testing::HeadlessShell app{{.worker_threads = 4, .blocking_threads = 2}};
  std::shared_ptr<ble::SimCentral> sim = std::make_shared<ble::SimCentral>(
      ble::SimCentral::Options{.has_adapter = true, .timing = ble::SimLinkTiming::instant()});
  std::shared_ptr<ds::DeviceService> service;
  zelvo::lib::CommandEntry noop = zelvo::lib::table::async_command("bench_noop", &noop_body);

  Rig() {
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = "sim-" + std::to_string(i);
      const std::string name = "ZELVO-" + std::to_string(1000 + i);
      if (i % 2 == 0) {
        zelvo::devsim::LegacyControllerOptions o;
        o.name = name;
        o.rssi = static_cast<std::int16_t>(-50 - i);
        sim->add_peripheral(id, std::make_shared<zelvo::devsim::LegacyController>(o));
      } else {
        zelvo::devsim::SecureControllerOptions o;
        o.name = name;
        o.rssi = static_cast<std::int16_t>(-50 - i);
        sim->add_peripheral(id, std::make_shared<zelvo::devsim::SecureController>(o));
      }
    }
    service = std::make_shared<ds::DeviceService>(ds::DeviceService::create(sim, std::nullopt));
    app.state().manage(service);
    // The scan makes the adapter see them all; stopping it leaves them listed.
    if (auto started = call("start_ble_scan"); !started) die(started.error());
    if (auto stopped = call("stop_ble_scan"); !stopped) die(stopped.error());
    auto snapshot = call("get_ble_scan_snapshot");
    if (!snapshot) die(snapshot.error());
    if (snapshot->find("\"deviceId\"") == std::string::npos) die("no sessions in the snapshot");
  }

  // One call through the dispatcher (or the no-op's entry); the answer's text.
  Result<std::string> call(const char* name, shell::Json args = shell::Json::object()) {
    std::promise<Result<std::string>> done;
    auto answered = done.get_future();
    shell::Responder responder(
        [&](Result<shell::Json> outcome) {
          done.set_value(outcome ? Result<std::string>(shell::encode_json_text(*outcome)) : zelvo::fail(outcome.error()));
        },
        [&](shell::Responder::JsonText text) { done.set_value(*text); });
    shell::CommandCall command{name, std::move(args)};
    if (std::string_view(name) == "bench_noop") {
      noop.handle(app, std::move(command), std::move(responder));
    } else if (!zelvo::lib::dispatch(app, std::move(command), std::move(responder))) {
      die(std::string("no command ") + name);
    }
    return answered.get();
  }

  // A change the snapshot shows, undone by the next one.
  void change_state() {
    static bool flag = false;
    flag = !flag;
    auto changed = service->with_ble_state([](ds::BleServiceState& s) {
      if (flag) {
        s.pin_required_device_ids.insert("sim-3");
      } else {
        s.pin_required_device_ids.erase("sim-3");
      }
    });
    if (!changed) die(changed.error());
  }
};

Rig& rig() {
  static Rig* const r = new Rig;  // lives to the end of the process
  return *r;
}

void poll(benchmark::State& state, const char* name, bool change, shell::Json args = shell::Json::object()) {
  auto& r = rig();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (change) r.change_state();
    auto answer = r.call(name, args);
    if (!answer) die(answer.error());
    bytes = answer->size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void noop(benchmark::State& state) { poll(state, "bench_noop", false); }
void snapshot_unchanged(benchmark::State& state) { poll(state, "get_ble_scan_snapshot", false); }
void snapshot_changed(benchmark::State& state) { poll(state, "get_ble_scan_snapshot", true); }
void snapshot_held(benchmark::State& state) {
  auto first = rig().call("get_ble_scan_snapshot", {{"sinceRevision", 0}});
  if (!first) die(first.error());
  const auto revision = shell::Json::parse(*first).at("revision");
  auto again = rig().call("get_ble_scan_snapshot", {{"sinceRevision", revision}});
  if (!again || again->find("\"unchanged\"") == std::string::npos) die("the held revision was not answered unchanged");
  poll(state, "get_ble_scan_snapshot", false, {{"sinceRevision", revision}});
}

BENCHMARK(noop)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(snapshot_unchanged)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(snapshot_held)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(snapshot_changed)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The log lines of every rebuild would measure the terminal.
  zelvo::platform::log::set_sink([](zelvo::platform::log::Stream, std::string_view) {});
  rig();
  zelvo::bench::RatioReporter reporter(zelvo::bench::RatioReporter::Clock::cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double base = reporter.time_of("noop");
  const double unchanged = reporter.time_of("snapshot_unchanged");
  const double changed = reporter.time_of("snapshot_changed");
  const double held = reporter.time_of("snapshot_held");
  if (base > 0 && unchanged > 0) {
    std::printf("ratio snapshot_unchanged/noop (CPU per call, %d sessions) = %.3f (goal <= 1.5)\n", kSessions,
                unchanged / base);
  }
  if (base > 0 && held > 0) {
    std::printf("ratio snapshot_held/noop (CPU per call, %d sessions, the page's unchanged poll) = %.3f (goal <= 1.5)\n",
                kSessions, held / base);
  }
  if (base > 0 && changed > 0) {
    std::printf("ratio snapshot_changed/noop (CPU per call, %d sessions) = %.3f\n", kSessions, changed / base);
  }
  return 0;
}
