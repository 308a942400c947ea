// A 64 KiB file uploaded in stages to the simulated secure controller (sealed
// frames, each acknowledged before the next), against the simulated link time
// the same upload spent on the radio. The radio sleeps for its link time; its
// total adds up writes and notifications, which partly overlap on the air, so
// a ratio near 1 or under it means the link sets the pace, and a ratio well
// above 1 that our side (sealing, routing, the acknowledgement waits) does.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "device_service/device_service.hpp"
#include "device_service/send_command.hpp"
#include "devsim/secure_controller.hpp"
#include "enrollment_store/enrollment_store.hpp"
#include "platform/ble/sim_central.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace ble = zelvo::platform::ble;
namespace ds = zelvo::device_service;

constexpr std::size_t kFileSize = 64 * 1024;
constexpr const char* kId = "sec-bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_staged_upload: %s\n", what.c_str());
  std::abort();
}

double g_upload_seconds = 0;
double g_link_seconds = 0;

void staged_upload_64kib(benchmark::State& state) {
  // The log lines of every frame would measure the terminal.
  zelvo::platform::log::set_sink([](zelvo::platform::log::Stream, std::string_view) {});
  zelvo::enrollment_store::use_credential_store(std::make_shared<zelvo::platform::credentials::MemoryCredentials>());
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  zelvo::devsim::SecureControllerOptions options;
  options.enrollment_keys = {key};
  if (!zelvo::enrollment_store::store_key(options.serial, key)) die("could not store the enrollment key");

  // A desktop central negotiates the shortest connection interval BLE allows.
  ble::SimLinkTiming timing;
  timing.connection_interval = std::chrono::microseconds(7500);
  auto sim = std::make_shared<ble::SimCentral>(ble::SimCentral::Options{.has_adapter = true, .timing = timing});
  auto control = sim->add_peripheral(kId, std::make_shared<zelvo::devsim::SecureController>(options));

  zelvo::platform::runtime::Runtime rt;
  rt.start();
  auto service = ds::DeviceService::create(sim, std::nullopt);
  if (auto scan = rt.spawn_future(service.start_ble_scan()).get(); !scan) die(scan.error());
  // The link is prepared and unlocked once, outside the measurement.
  if (auto first = rt.spawn_future(ds::send_ble_command(service, kId, "GET_SYSTEM")).get(); !first) {
    die(first.error());
  }

  const std::string text = "SAVE_FILE:/bench/file.json:{\"a\":\"" + std::string(kFileSize - 8, 'x') + "\"}";
  double upload = 0;
  double link = 0;
  for (auto _ : state) {
    const auto link_before = control->link_time();
    const auto start = std::chrono::steady_clock::now();
    auto sent = rt.spawn_future(ds::send_ble_command(service, kId, text)).get();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!sent) die(sent.error());
    state.SetIterationTime(took.count());
    upload += took.count();
    link += std::chrono::duration<double>(control->link_time() - link_before).count();
  }
  rt.stop();
  zelvo::platform::log::set_sink({});
  const auto n = static_cast<double>(state.iterations());
  g_upload_seconds = upload / n;
  g_link_seconds = link / n;
  state.counters["upload_s"] = g_upload_seconds;
  state.counters["link_s"] = g_link_seconds;
  state.counters["ratio"] = g_upload_seconds / g_link_seconds;
}

BENCHMARK(staged_upload_64kib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_link_seconds > 0) {
    std::printf("staged upload of 64 KiB = %.3f s, simulated link time of the same upload = %.3f s\n",
                g_upload_seconds, g_link_seconds);
    std::printf("ratio upload/link = %.3f\n", g_upload_seconds / g_link_seconds);
  }
  return 0;
}
