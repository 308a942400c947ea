// Flashing a 2 MiB image to the simulated ROM bootloader on a paced pty, against
// the time the line itself took in the same flash: every byte each way at ten
// bit times (8N1) of the rate in force (115200 until the change to 921600), and
// a turnaround of one USB frame (1 ms) before each answer. The ratio is what
// our side adds to the line (compressing, waiting on each block's answer, the
// reset pauses, the MD5): near 1, the cable sets the pace. The simulation
// itself sleeps once per exchange and on a loaded machine wakes late; that
// lateness is counted apart, and the second ratio takes it out of the flash.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "devsim/usb_device.hpp"
#include "firmware_flash/env.hpp"
#include "firmware_flash/flash.hpp"
#include "firmware_flash/rom_flasher.hpp"

namespace {

namespace ff = zelvo::firmware_flash;
using zelvo::Bytes;

constexpr std::size_t kImageSize = 2 * 1024 * 1024;
constexpr auto kExchangeLatency = std::chrono::milliseconds(1);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_firmware_flash: %s\n", what.c_str());
  std::abort();
}

// Firmware-like content: random stretches and repeats of earlier ones, which
// deflates to roughly half, as application images do.
Bytes make_image() {
  Bytes image(kImageSize);
  std::mt19937 rng(11);
  for (std::size_t at = 0; at < image.size(); at += 64) {
    if (at >= 256 && rng() % 2 == 0) {
      const std::size_t from = at - 64 * (1 + rng() % std::min<std::size_t>(at / 64, 256));
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), 64,
                  image.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      for (std::size_t i = 0; i < 64; ++i) image[at + i] = static_cast<std::uint8_t>(rng());
    }
  }
  image[0] = ff::kEspImageMagic;
  image[3] = 0x3F;  // built for 8 MiB
  return image;
}

std::size_t compressed_size(const Bytes& image) {
  uLongf size = compressBound(static_cast<uLong>(image.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, image.data(), static_cast<uLong>(image.size()), Z_BEST_COMPRESSION) != Z_OK) {
    die("compress2 failed");
  }
  return size;
}

class OnePort final : public zelvo::platform::serial::Enumerator {
 public:
  explicit OnePort(std::string path) : path_(std::move(path)) {}
  zelvo::Result<std::vector<zelvo::platform::serial::PortRecord>> list() override {
    return std::vector<zelvo::platform::serial::PortRecord>{
        {path_, zelvo::platform::serial::Transport::usb, ff::kEspressifVid, 0x1001, "USB JTAG/serial debug unit"}};
  }

 private:
  std::string path_;
};

double g_flash_seconds = 0;
double g_wire_seconds = 0;
double g_image_wire_seconds = 0;
double g_late_seconds = 0;
double g_phases[3] = {};  // before the first block, the blocks, after the last: per flash

void flash_2mib(benchmark::State& state) {
  zelvo::devsim::UsbDeviceOptions options;
  options.reset_logic = zelvo::devsim::ResetLogic::usb_serial_jtag;
  options.bootloader.flash_size = 8 * 1024 * 1024;
  options.pacing = {.enabled = true, .exchange_latency = kExchangeLatency};
  auto device = zelvo::devsim::UsbDevice::start(options);
  if (!device) die(device.error());
  // The limits a real controller gets: the reset pauses count too.
  const ff::UsbEnv env{std::make_shared<OnePort>((*device)->port_path()), (*device)->opener(), ff::Limits{}};
  const Bytes image = make_image();
  g_image_wire_seconds = static_cast<double>(compressed_size(image)) * 10.0 / ff::kFlashBaud;

  double total = 0;
  double line = 0;
  double late = 0;
  for (auto _ : state) {
    const auto line_before = (*device)->line_time();
    const auto late_before = (*device)->late_time();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point writing{}, last_write{};
    auto ok = ff::flash_image(env, (*device)->port_path(), image,
                              [&](ff::FlashStage stage, std::uint64_t, std::uint64_t) {
                                const auto now = std::chrono::steady_clock::now();
                                if (stage != ff::FlashStage::writing) return;
                                if (writing == std::chrono::steady_clock::time_point{}) writing = now;
                                last_write = now;
                              });
    const auto end = std::chrono::steady_clock::now();
    const std::chrono::duration<double> took = end - start;
    g_phases[0] += std::chrono::duration<double>(writing - start).count();
    g_phases[1] += std::chrono::duration<double>(last_write - writing).count();
    g_phases[2] += std::chrono::duration<double>(end - last_write).count();
    if (!ok) die(ok.error());
    state.SetIterationTime(took.count());
    total += took.count();
    line += std::chrono::duration<double>((*device)->line_time() - line_before).count();
    late += std::chrono::duration<double>((*device)->late_time() - late_before).count();
  }
  const auto n = static_cast<double>(state.iterations());
  for (double& phase : g_phases) phase /= n;
  g_flash_seconds = total / n;
  g_wire_seconds = line / n;
  g_late_seconds = late / n;
  state.counters["wire_s"] = g_wire_seconds;
  state.counters["flash_s"] = g_flash_seconds;
  state.counters["ratio"] = g_flash_seconds / g_wire_seconds;
}

BENCHMARK(flash_2mib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_wire_seconds > 0) {
    std::printf("flash of 2 MiB = %.3f s, paced line time of the same flash = %.3f s "
                "(the compressed image alone at 921600 baud: %.3f s)\n",
                g_flash_seconds, g_wire_seconds, g_image_wire_seconds);
    std::printf("of which: up to the first block %.3f s, the blocks %.3f s, after the last %.3f s\n",
                g_phases[0], g_phases[1], g_phases[2]);
    std::printf("the simulated line woke %.3f s late in all (the machine's wake-up delay inside the simulation)\n",
                g_late_seconds);
    std::printf("ratio flash/paced wire = %.3f (goal <= 1.15)\n", g_flash_seconds / g_wire_seconds);
    std::printf("ratio flash/(paced wire + the line's late wake-ups) = %.3f (what our side adds)\n",
                g_flash_seconds / (g_wire_seconds + g_late_seconds));
  }
  return 0;
}
