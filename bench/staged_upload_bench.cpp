// A 64 KiB file uploaded in stages to the simulated secure controller (sealed
// frames, each acknowledged before the next), against the time the same upload
// needs on the link, measured in the same run. The radio sleeps for its link
// time. The reference is the link's critical path, kept by a model between the
// radio and the controller: a write with response takes its round trips, and
// what the controller notifies in reaction travels in the second half of them
// (the device has the value halfway), so an acknowledgement costs air time only
// where it does not fit there; every other write and notification costs its
// own. The radio's own total adds both and would flatter the upload. Near 1
// the link sets the pace; well above 1 our side (sealing, routing, the
// acknowledgement waits) does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
double g_radio_seconds = 0;

// Passes everything through to the controller and adds up the link's critical
// path. The controller notifies from inside on_write, on the radio's thread, so
// what it sends during a write is that write's answer.
class CriticalPath final : public ble::SimPeripheralModel {
 public:
  CriticalPath(std::shared_ptr<ble::SimPeripheralModel> inner, ble::SimLinkTiming timing)
      : inner_(std::move(inner)), timing_(timing) {}

  ble::PeripheralProperties advertisement() const override { return inner_->advertisement(); }
  std::vector<ble::Service> services() const override { return inner_->services(); }
  void on_disconnect() override { inner_->on_disconnect(); }
  zelvo::Result<zelvo::Bytes> on_read(const ble::Uuid& c) override { return inner_->on_read(c); }

  void on_connect(ble::SimNotify notify) override {
    inner_->on_connect([this, notify = std::move(notify)](const ble::Uuid& c, zelvo::Bytes value) {
      const auto cost = timing_.notification_cost(value.size());
      {
        std::lock_guard lock(mutex_);
        if (in_write_ == std::this_thread::get_id()) {
          answered_ += cost;
        } else {
          total_ += cost;
        }
      }
      notify(c, std::move(value));
    });
  }

  zelvo::Status on_write(const ble::Uuid& c, zelvo::ByteView value, ble::WriteType type) override {
    const auto cost = timing_.write_cost(value.size(), type);
    {
      std::lock_guard lock(mutex_);
      in_write_ = std::this_thread::get_id();
      answered_ = {};
    }
    auto outcome = inner_->on_write(c, value, type);
    std::lock_guard lock(mutex_);
    in_write_ = {};
    // Without a response nothing comes back inside the write: answers queue behind it.
    const auto room = type == ble::WriteType::with_response ? cost - cost / 2 : ble::SimDuration::zero();
    total_ += cost + std::max(ble::SimDuration::zero(), answered_ - room);
    return outcome;
  }

  ble::SimDuration total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  const std::shared_ptr<ble::SimPeripheralModel> inner_;
  const ble::SimLinkTiming timing_;
  mutable std::mutex mutex_;
  std::thread::id in_write_;
  ble::SimDuration answered_{};
  ble::SimDuration total_{};
};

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
  auto path = std::make_shared<CriticalPath>(std::make_shared<zelvo::devsim::SecureController>(options), timing);
  auto control = sim->add_peripheral(kId, path);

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
  double radio = 0;
  for (auto _ : state) {
    const auto radio_before = control->link_time();
    const auto link_before = path->total();
    const auto start = std::chrono::steady_clock::now();
    auto sent = rt.spawn_future(ds::send_ble_command(service, kId, text)).get();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!sent) die(sent.error());
    state.SetIterationTime(took.count());
    upload += took.count();
    link += std::chrono::duration<double>(path->total() - link_before).count();
    radio += std::chrono::duration<double>(control->link_time() - radio_before).count();
  }
  rt.stop();
  zelvo::platform::log::set_sink({});
  const auto n = static_cast<double>(state.iterations());
  g_upload_seconds = upload / n;
  g_link_seconds = link / n;
  g_radio_seconds = radio / n;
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
    std::printf("staged upload of 64 KiB = %.3f s, the link's critical path for it = %.3f s "
                "(the radio's sum of air times: %.3f s)\n",
                g_upload_seconds, g_link_seconds, g_radio_seconds);
    std::printf("ratio upload/link = %.3f (goal <= 1.10)\n", g_upload_seconds / g_link_seconds);
  }
  return 0;
}
