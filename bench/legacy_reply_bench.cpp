// What one data notification of a chunked legacy reply costs under the state
// lock, with 10 KB to 4 MB of the reply already buffered, measured in the same
// run so the ratio does not depend on the machine.
//
//   notification_N   apply_data_notification of one 244-byte piece (a BLE
//                    notification's payload) onto a reply N bytes long
//   whole_check_N    the reference that shows what the tracker saves: the
//                    JSON check over the whole buffer that each notification
//                    once cost
//   msgpack_*        converting a MessagePack reply of the largest size the
//                    buffers keep into its JSON text: once per reply, under
//                    the same lock, when its status word comes
//
// The reply is the costliest kind to follow: an object whose string never
// closes and whose every piece ends in "}", so that it looks complete at each
// notification and never is.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "device_service/legacy_notifications.hpp"
#include "device_service/state.hpp"
#include "platform/log/log.hpp"
#include "v1_transport/msgpack_reply.hpp"

namespace {

namespace ds = zelvo::device_service;

constexpr const char* kId = "bench-1";
constexpr std::size_t kPiece = 244;
struct Size {
  const char* label;
  std::size_t bytes;
};
constexpr Size kSizes[] = {{"10KB", 10'000}, {"100KB", 100'000}, {"1MB", 1'000'000}, {"4MB", 4'000'000}};
// The buffers may grow past the 4 MB of the largest case while it runs.
const ds::LegacyReplyLimits kLimits{.max_reply_bytes = std::size_t{16} << 20};

std::string piece() { return std::string(kPiece - 1, 'x') + "}"; }

// A session waiting for GET_SHOW with `bytes` of an unfinished reply taken
// in, notification by notification.
void begin_reply(ds::BleServiceState& state, std::size_t bytes) {
  state = {};
  state.sessions.push_back(ds::BleDeviceSession{.device_id = kId, .name = "Bench", .pending_command = "GET_SHOW"});
  ds::apply_data_notification(state, kId, "{\"s\":\"", kLimits);
  const std::string p = piece();
  while (state.response_buffers.at(kId).size() < bytes) ds::apply_data_notification(state, kId, p, kLimits);
}

void BM_notification(benchmark::State& bench, std::size_t bytes) {
  ds::BleServiceState state;
  begin_reply(state, bytes);
  const std::size_t start = state.response_buffers.at(kId).size();
  const auto start_tracker = state.response_trackers.at(kId);
  // The reply is cut back to its starting length now and then, untimed, so
  // every case measures about its own size.
  const std::size_t slack = std::max<std::size_t>(4096, bytes / 10);
  const std::string p = piece();
  for (auto _ : bench) {
    const auto t0 = std::chrono::steady_clock::now();
    ds::apply_data_notification(state, kId, p, kLimits);
    const auto t1 = std::chrono::steady_clock::now();
    bench.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    std::string& buffer = state.response_buffers.at(kId);
    if (buffer.size() > start + slack) {
      buffer.resize(start);
      state.response_trackers.at(kId) = start_tracker;
    }
  }
  if (!state.sessions.front().pending_command) bench.SkipWithError("the reply completed");
}

void BM_whole_check(benchmark::State& bench, std::size_t bytes) {
  ds::BleServiceState state;
  begin_reply(state, bytes);
  const std::string& buffer = state.response_buffers.at(kId);
  for (auto _ : bench) benchmark::DoNotOptimize(ds::looks_like_complete_json(buffer));
}

// An array of nils (one byte each, "null," as text), the reply that grows
// most when converted, and a map of as many entries as the bytes allow (a
// fixint key and a nil each, 128 distinct keys), the most members to sort.
zelvo::Bytes msgpack_nils() {
  zelvo::Bytes b{0xdd, 0x00, 0x3f, 0xff, 0xf0};
  b.resize(5 + 0x3ffff0, 0xc0);
  return b;
}

zelvo::Bytes msgpack_int_map() {
  constexpr std::uint32_t kEntries = 0x1ffff0;  // two bytes each: a fixint key and a nil
  zelvo::Bytes b{0xdf, 0x00, 0x1f, 0xff, 0xf0};
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    b.push_back(static_cast<std::uint8_t>(i % 128));
    b.push_back(0xc0);
  }
  return b;
}

void BM_msgpack(benchmark::State& bench, zelvo::Bytes (*make)()) {
  const zelvo::Bytes reply = make();
  for (auto _ : bench) benchmark::DoNotOptimize(zelvo::v1_transport::decode_msgpack_buffer(reply));
}
BENCHMARK_CAPTURE(BM_msgpack, nils, msgpack_nils)->Name("msgpack_nils_4MiB")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_msgpack, int_map, msgpack_int_map)->Name("msgpack_int_map_4MiB")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zelvo::platform::log::set_sink([](zelvo::platform::log::Stream, std::string_view) {});
  for (const Size& size : kSizes) {
    benchmark::RegisterBenchmark((std::string("notification_") + size.label).c_str(), BM_notification, size.bytes)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (const Size& size : {kSizes[0], kSizes[3]}) {
    benchmark::RegisterBenchmark((std::string("whole_check_") + size.label).c_str(), BM_whole_check, size.bytes)
        ->Unit(benchmark::kMicrosecond);
  }
  zelvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The ratios compare times of one unit (microseconds).
  const double small = reporter.time_of("notification_10KB");
  for (const Size& size : kSizes) {
    const double t = reporter.time_of(std::string("notification_") + size.label);
    if (small > 0 && t > 0 && size.bytes != kSizes[0].bytes) {
      std::printf("ratio notification_%s/notification_10KB = %.3f (goal <= 1.5)\n", size.label, t / small);
    }
  }
  const double whole = reporter.time_of("whole_check_4MB");
  const double large = reporter.time_of("notification_4MB");
  if (whole > 0 && large > 0) std::printf("ratio whole_check_4MB/notification_4MB = %.0f\n", whole / large);
  return 0;
}
