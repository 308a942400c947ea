// Flashing a 4 MiB image to the simulated ROM bootloader on a pty, against the
// time the compressed image alone would take on the wire at 921600 baud (8N1:
// ten bits a byte), measured in the same run. The pty runs at full speed, so
// the ratio is what our side costs (compression, one round trip per 1 KiB
// block, the resets, the MD5) relative to the link it has to fill: above 1 the
// flasher, not the cable, would set the pace.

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

constexpr std::size_t kImageSize = 4 * 1024 * 1024;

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

void flash_4mib(benchmark::State& state) {
  zelvo::devsim::UsbDeviceOptions options;
  options.reset_logic = zelvo::devsim::ResetLogic::usb_serial_jtag;
  options.bootloader.flash_size = 8 * 1024 * 1024;
  auto device = zelvo::devsim::UsbDevice::start(options);
  if (!device) die(device.error());
  // The limits a real controller gets: the reset pauses count too.
  const ff::UsbEnv env{std::make_shared<OnePort>((*device)->port_path()), (*device)->opener(), ff::Limits{}};
  const Bytes image = make_image();
  const double wire = static_cast<double>(compressed_size(image)) * 10.0 / ff::kFlashBaud;

  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ok = ff::flash_image(env, (*device)->port_path(), image, [](ff::FlashStage, std::uint64_t, std::uint64_t) {});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) die(ok.error());
    state.SetIterationTime(took.count());
    total += took.count();
  }
  g_flash_seconds = total / static_cast<double>(state.iterations());
  g_wire_seconds = wire;
  state.counters["wire_s"] = wire;
  state.counters["flash_s"] = g_flash_seconds;
  state.counters["ratio"] = g_flash_seconds / wire;
}

BENCHMARK(flash_4mib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_wire_seconds > 0) {
    std::printf("flash of 4 MiB = %.3f s, wire time of the compressed image at 921600 baud = %.3f s\n", g_flash_seconds,
                g_wire_seconds);
    std::printf("ratio flash/wire = %.3f\n", g_flash_seconds / g_wire_seconds);
  }
  return 0;
}
