// Round trips of lan_send_command against the simulated controller on loopback,
// set against a plain TCP echo of a message of the same size in the same run:
// both open one connection per trip, send a length-prefixed message and read
// one back, so the ratio is what sealing, JSON, the lane and the controller's
// work add to the bare socket traffic.
//
//   lan_send_command   the command with a 0 ms lane hold (the 200 ms hold of the
//                      real limits would cap any lane at 5 trips per second)
//   tcp_echo           connect, write the same number of bytes, read them back, close

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "devsim/lan_controller.hpp"
#include "lan_client/command.hpp"
#include "lan_client/frame.hpp"
#include "lan_client/wire.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace lc = zelvo::lan_client;
using asio::ip::tcp;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_lan_client: %s\n", what.c_str());
  std::abort();
}

// The sealed size of the request the command benchmark sends.
const std::size_t kFrameSize =
    lc::sealed_size(lc::request_text(lc::Json::object(), "identify", std::string(36, '0')).size());

struct Rig {
  zelvo::platform::runtime::Runtime rt{{.worker_threads = 4, .blocking_threads = 2}};
  lc::Key key{};
  std::string key_b64;
  std::unique_ptr<zelvo::devsim::LanController> device;
  tcp::acceptor echo{rt.executor()};

  Rig() {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 5 + 3);
    key_b64 = zelvo::platform::encoding::base64_encode(key);
    rt.start();
    device = std::make_unique<zelvo::devsim::LanController>(rt.executor(),
                                                            zelvo::devsim::LanControllerOptions{.key = key});
    if (auto started = device->start(); !started) die(started.error());
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    echo.open(local.protocol());
    echo.bind(local);
    echo.listen();
    asio::co_spawn(echo.get_executor(), accept_echo(), asio::detached);
  }

  asio::awaitable<void> accept_echo() {
    for (;;) {
      auto [error, socket] = co_await echo.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(echo.get_executor(), serve_echo(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve_echo(tcp::socket socket) {
    for (;;) {
      auto message = co_await lc::wire::read_message(socket);
      if (message.error) co_return;
      if (co_await lc::wire::write_message(socket, message.body)) co_return;
    }
  }
};

// Context switches of the whole process (every thread), voluntary or not: each
// hand-over of a trip from one thread to another costs at least one.
long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Reported beside the time: the switches a trip costs, which a loaded machine
// leaves nearly unchanged while it moves the times.
void count_switches(benchmark::State& state, long before) {
  state.counters["switches/trip"] =
      benchmark::Counter(static_cast<double>(context_switches() - before), benchmark::Counter::kAvgIterations);
}

Rig& rig() {
  static Rig* const r = new Rig;  // lives to the end of the process
  return *r;
}

asio::awaitable<bool> echo_trip(std::uint16_t port, zelvo::Bytes body) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (co_await lc::wire::connect(socket, "127.0.0.1", port)) co_return false;
  socket.set_option(tcp::no_delay(true));
  if (co_await lc::wire::write_message(socket, body)) co_return false;
  auto reply = co_await lc::wire::read_message(socket);
  co_return !reply.error && reply.body.size() == body.size();
}

void lan_send_command(benchmark::State& state) {
  auto& r = rig();
  lc::Limits limits;
  limits.lane_hold = std::chrono::milliseconds(0);
  const long before = context_switches();
  for (auto _ : state) {
    auto ack = r.rt.spawn_future(lc::lan_send_command("127.0.0.1", r.device->tcp_port(), r.key_b64, std::nullopt,
                                                      "identify", std::nullopt, limits))
                   .get();
    if (!ack || (*ack)["status"] != "ok") die(ack ? ack->dump() : ack.error());
  }
  count_switches(state, before);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void tcp_echo(benchmark::State& state) {
  auto& r = rig();
  const std::uint16_t port = r.echo.local_endpoint().port();
  const zelvo::Bytes body(kFrameSize, 0x5a);
  const long before = context_switches();
  for (auto _ : state) {
    if (!r.rt.spawn_future(echo_trip(port, body)).get()) die("echo trip failed");
  }
  count_switches(state, before);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(lan_send_command)->UseRealTime();
BENCHMARK(tcp_echo)->UseRealTime();

using zelvo::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One "[lan] … ok" line per command would measure the terminal.
  zelvo::platform::log::set_sink([](zelvo::platform::log::Stream, std::string_view) {});
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double command = reporter.time_of("lan_send_command");
  const double echo = reporter.time_of("tcp_echo");
  std::printf("message size = %zu B\n", kFrameSize);
  if (command > 0 && echo > 0) {
    std::printf("lan_send_command round trips/s = %.0f\n", 1e9 / command);
    std::printf("tcp_echo round trips/s = %.0f\n", 1e9 / echo);
    std::printf("ratio lan_send_command/tcp_echo (time per trip) = %.3f\n", command / echo);
  }
  return 0;
}
