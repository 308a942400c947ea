// Discovery time to the first result, set against the system's own browser on
// the same published service in the same run: both ask the same daemon (a
// sandbox of our own in a network namespace) for "_zelvo-ctl._udp" and stop
// the clock when the controller's resolution arrives.
//
//   lan_discover_first_result  discover_blocking with the controller's serial,
//                              so the browse ends on its first resolution
//   avahi_browse_first_result  `avahi-browse -rpt`, until its first resolved line
//                              for the controller (its exit is not timed)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/lan_discovery.hpp"
#include "platform/log/log.hpp"
#include "platform/mdns/avahi_sandbox.hpp"
#include "ratio_reporter.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_mdns: %s\n", what.c_str());
  std::exit(2);
}

constexpr const char* kSerial = "BENCH1";

std::unique_ptr<zelvo::testing::AvahiSandbox>& sandbox() {
  static std::unique_ptr<zelvo::testing::AvahiSandbox> s;
  return s;
}

void lan_discover_first_result(benchmark::State& state) {
  for (auto _ : state) {
    auto found = zelvo::lib::discover_blocking(5000, kSerial);
    if (!found || found->empty()) die(found ? "nothing found" : found.error());
  }
}

void avahi_browse_first_result(benchmark::State& state) {
  const std::string wanted = std::string(";zelvo-") + kSerial + ";";
  for (auto _ : state) {
    FILE* browse = ::popen("avahi-browse -rpt _zelvo-ctl._udp 2>/dev/null", "r");
    if (!browse) die("could not run avahi-browse");
    char line[1024];
    bool seen = false;
    while (!seen && std::fgets(line, sizeof line, browse)) {
      seen = line[0] == '=' && std::string(line).find(wanted) != std::string::npos;
    }
    state.PauseTiming();
    ::pclose(browse);
    if (!seen) die("avahi-browse never resolved the controller");
    state.ResumeTiming();
  }
}

BENCHMARK(lan_discover_first_result)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(avahi_browse_first_result)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto started = zelvo::testing::AvahiSandbox::start();
  if (!started) {
    std::printf("bench_mdns skipped: %s\n", started.error().c_str());
    return 0;
  }
  sandbox() = std::move(*started);
  if (auto published = sandbox()->publish({{.name = std::string("zelvo-") + kSerial, .txt = {"tcp=5886"}}});
      !published) {
    die(published.error());
  }
  // One "[mdns]" line per resolution would measure the terminal.
  zelvo::platform::log::set_sink([](zelvo::platform::log::Stream, std::string_view) {});
  zelvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  sandbox().reset();
  const double ours = reporter.time_of("lan_discover_first_result");
  const double system = reporter.time_of("avahi_browse_first_result");
  if (ours > 0 && system > 0) {
    std::printf("ratio lan_discover/avahi-browse (time to first result) = %.3f\n", ours / system);
  }
  return 0;
}
