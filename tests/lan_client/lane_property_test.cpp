// Generated sequences on one controller endpoint: ordinary commands, urgent
// commands (offs) and staged writes sent at generated moments to a simulated
// controller that serves one connection at a time (or, in some runs, several).
// Whatever the interleaving: each command is answered by its own ack, each
// write arrives intact, the controller never sees two of our connections at
// once nor a counter that does not rise, and nothing waits past its limit.
//
// The native side runs in real time: the seed fixes the sequence, not the
// timing, so where timing decides (an off that fails on a write's connection
// takes that write with it) the model accepts either outcome.
// PROPERTY_SEED, PROPERTY_RUNS and PROPERTY_BUDGET_S (seconds) set a longer hunt;
// the "[property]" line names the seed used (rapidcheck's own "Using
// configuration" line names its global default, which this test does not use).
// A failure prints the smallest sequence that broke a rule, in words, with
// what each of its steps ended in.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lan_client/command.hpp"
#include "lan_client/staged_write.hpp"
#include "lan_test_support.hpp"
#include "platform/crypto/md5.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;

enum class Kind { command, urgent, write };

struct Step {
  Kind kind = Kind::command;
  int gap_ms = 0;         // after the step before starts
  std::size_t size = 0;   // a write's content, in bytes
  bool silent = false;    // an urgent command the controller takes and never answers
};

void showValue(const Step& step, std::ostream& os) {
  os << "after " << step.gap_ms << " ms ";
  switch (step.kind) {
    case Kind::command: os << "an ordinary command"; break;
    case Kind::urgent: os << (step.silent ? "an urgent command left unanswered" : "an urgent off"); break;
    case Kind::write: os << "a staged write of " << step.size << " B"; break;
  }
}

rc::Gen<Step> step_gen() {
  return rc::gen::apply(
      [](int kind, int gap, std::size_t size, int silent) {
        Step step;
        step.kind = kind < 3 ? Kind::command : kind < 6 ? Kind::urgent : Kind::write;
        step.gap_ms = gap;
        step.size = step.kind == Kind::write ? size : 0;
        step.silent = step.kind == Kind::urgent && silent == 0;
        return step;
      },
      rc::gen::inRange(0, 9), rc::gen::inRange(0, 12), rc::gen::inRange<std::size_t>(0, 32 * 1024),
      rc::gen::inRange(0, 5));
}

// Text with one-, two-, three- and four-byte characters, so chunk limits fall
// inside characters.
std::string content_of(std::size_t size, std::size_t seed) {
  const std::string_view pieces[] = {"cue ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\x83", "\"\n"};
  std::string text;
  for (std::size_t i = seed; text.size() < size; ++i) text += pieces[i % 5];
  while (text.size() > size) text.pop_back();
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

struct Timed {
  Result<Json> result = fail("not run");
  Clock::duration took{};
};

asio::awaitable<Timed> timed(asio::awaitable<Result<Json>> op) {
  const auto start = Clock::now();
  Timed out;
  out.result = co_await std::move(op);
  out.took = Clock::now() - start;
  co_return out;
}

long long env_or(const char* name, long long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::atoll(text);
}

// Every exchange's limit: far above a healthy exchange on a loaded machine.
constexpr auto kLimit = 2000ms;
// The limit of an urgent command the controller leaves unanswered, so such a
// run does not wait out the long one.
constexpr auto kShortLimit = 300ms;
constexpr auto kMargin = 1000ms;
const std::string kSilentCommand = "stop_all";

std::string words(const std::vector<Step>& steps, bool one_at_a_time, int ack_delay_ms) {
  std::ostringstream text;
  text << (one_at_a_time ? "a controller serving one connection at a time" : "a controller serving several at once")
       << ", acks after " << ack_delay_ms << " ms:";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    text << "\n  " << i << ": ";
    showValue(steps[i], text);
  }
  return text.str();
}

// How many urgent commands went on a staged write's connection, over all runs:
// the meeting this property is about, counted so a run shows it happened.
std::atomic<int> urgent_on_a_write{0};

// One generated sequence against a fresh controller and fresh lanes: the first
// rule it broke, in words with what each step ended in; none when it held.
std::optional<std::string> run_sequence(platform::runtime::Runtime& rt, const std::vector<Step>& steps,
                                        bool one_at_a_time, int ack_delay_ms) {
  const Key key = make_key(7);
  const std::string key_b64 = key_text(key);
  devsim::LanController device(rt.executor(), devsim::LanControllerOptions{.key = key,
                                                                           .one_connection_at_a_time = one_at_a_time});
  if (!device.start()) return "the simulated controller did not start";
  LanFaults faults;
  faults.ack_delay = std::chrono::milliseconds(ack_delay_ms);
  faults.silent_on = kSilentCommand;
  device.set_faults(faults);
  LaneRegistry lanes;
  Limits limits;
  limits.lane_exchange = kLimit;
  limits.staged_round_trip = kLimit;
  limits.staged_connect = kLimit;
  limits.cancel_connect = kLimit;
  limits.lane_hold = 5ms;

  std::vector<std::future<Timed>> running;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    std::this_thread::sleep_for(std::chrono::milliseconds(step.gap_ms));
    const std::string id = "p" + std::to_string(i);
    contents.push_back(step.kind == Kind::write ? content_of(step.size, i) : std::string());
    switch (step.kind) {
      case Kind::command:
        running.push_back(rt.spawn_future(timed(lan_send_command("127.0.0.1", device.tcp_port(), key_b64, id,
                                                                 i % 2 == 0 ? "identify" : "get_diagnostics", {},
                                                                 limits, lanes))));
        break;
      case Kind::urgent: {
        Json off = Json::object();
        off["output"] = 1 + i % 8;
        off["state"] = "off";
        Limits own = limits;
        if (step.silent) own.lane_exchange = kShortLimit;
        running.push_back(rt.spawn_future(timed(lan_send_command("127.0.0.1", device.tcp_port(), key_b64, id,
                                                                 step.silent ? kSilentCommand : "set_output", off,
                                                                 own, lanes, LaneTurn::urgent))));
        break;
      }
      case Kind::write:
        running.push_back(rt.spawn_future(timed(lan_write_file_staged(
            "127.0.0.1", device.tcp_port(), key_b64, "f" + std::to_string(i) + ".txt", contents.back(), limits, lanes))));
        break;
    }
  }
  std::vector<Timed> ended;
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (running[i].wait_for(30s) != std::future_status::ready) return "step " + std::to_string(i) + " never ended";
    ended.push_back(running[i].get());
  }

  std::ostringstream story;
  std::string broken;
  const auto expect = [&](bool holds, const std::string& rule) {
    if (!holds && broken.empty()) broken = rule;
  };
  std::size_t silent = 0;
  for (const auto& step : steps) silent += step.silent ? 1 : 0;
  // An urgent command waits at most for the round trip under way, the urgent
  // ones ahead of it (the unanswered ones each to their limit) and its own.
  const auto urgent_bound = 2 * kLimit + static_cast<int>(silent) * kShortLimit + kMargin;
  const auto requests = device.requests();
  const auto files = device.files();
  const std::string timed_out = "timed out after " + std::to_string(kShortLimit.count()) + " ms";

  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const Timed& end = ended[i];
    const std::string id = "p" + std::to_string(i);
    const std::string which = "step " + std::to_string(i);
    story << "\n  " << i << " ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(end.took).count()
          << " ms: " << (end.result ? end.result->dump() : end.result.error());
    std::size_t records = 0;
    for (const auto& r : requests) records += r.id == id ? 1 : 0;
    const bool own_ack = end.result && end.result->value("id", "") == id && end.result->value("status", "") == "ok";
    switch (step.kind) {
      case Kind::command:
        expect(own_ack, which + ": a command is answered by its own ack");
        expect(records == 1, which + ": the controller took the command once");
        break;
      case Kind::urgent:
        expect(end.took <= urgent_bound, which + ": an urgent command ends within its bound");
        expect(records == 1, which + ": the controller took the urgent command once");
        if (step.silent) {
          expect(!end.result && end.result.error() == "TCP :" + std::to_string(device.tcp_port()) + " " + timed_out,
                 which + ": an unanswered urgent command times out at its own limit");
        } else {
          expect(own_ack, which + ": an urgent command is answered by its own ack");
        }
        break;
      case Kind::write: {
        const std::string name = "f" + std::to_string(i) + ".txt";
        if (end.result) {
          const auto md5 = platform::encoding::hex_encode(*platform::crypto::md5(as_bytes(contents[i])));
          expect(files.contains(name) && files.at(name) == contents[i], which + ": a written file is stored intact");
          expect(end.result->value("md5", "") == md5, which + ": a write reports the MD5 of what it sent");
        } else {
          // Only an unanswered urgent command that rode on this write's
          // connection may take it down, and then nothing is stored.
          expect(silent > 0 && end.result.error().ends_with("'" + kSilentCommand + "' " + timed_out),
                 which + ": a write fails only with an urgent command that failed on its connection");
          expect(!files.contains(name), which + ": a failed write stores nothing");
        }
        break;
      }
    }
  }
  // One conversation at a time: once a request came on a connection, none
  // came on an earlier one (connections are numbered as the controller took
  // them); and each frame's counter above the one before.
  expect(device.refusals().empty(), "the controller refused no frame");
  for (const auto& r : requests) {
    if (r.command != "set_output" && r.command != kSilentCommand) continue;
    for (const auto& other : requests) {
      if (other.connection == r.connection && other.command.starts_with("write_file_")) {
        ++urgent_on_a_write;
        break;
      }
    }
  }
  for (std::size_t i = 1; i < requests.size(); ++i) {
    expect(requests[i].connection >= requests[i - 1].connection,
           "request " + std::to_string(i) + " (" + requests[i].command +
               ") came on an earlier connection than the one before: two conversations at once");
    expect(requests[i].counter > requests[i - 1].counter,
           "request " + std::to_string(i) + " (" + requests[i].command + ") carried a counter below the one before");
  }
  if (broken.empty()) return std::nullopt;
  return broken + story.str();
}

TEST(LaneProperty, CommandsOffsAndStagedWritesOnOneEndpoint) {
  platform::runtime::Runtime rt{{.worker_threads = 4, .blocking_threads = 2}};
  rt.start();
  rc::detail::TestParams params;
  params.seed = static_cast<std::uint64_t>(env_or("PROPERTY_SEED", 6905));
  params.maxSuccess = static_cast<int>(env_or("PROPERTY_RUNS", 60));
  params.maxSize = 100;
  const auto budget = std::chrono::seconds(env_or("PROPERTY_BUDGET_S", 30));
  rc::detail::TestMetadata metadata;
  metadata.id = "LaneProperty/CommandsOffsAndStagedWritesOnOneEndpoint";
  metadata.description = metadata.id;

  const auto started = Clock::now();
  int played = 0;
  int past_budget = 0;
  // The smallest sequence seen to break a rule: shrinking only goes down, and
  // a run past the budget passes unplayed, so this is what is left to report.
  std::optional<std::string> smallest;
  const auto result = rc::detail::checkTestable(
      [&] {
        // Drawn at full size from the first run: small writes and short
        // gaps seldom meet, and the runs are few.
        const auto count = *rc::gen::resize(100, rc::gen::inRange<std::size_t>(1, 9));
        const auto steps = *rc::gen::container<std::vector<Step>>(count, rc::gen::resize(100, step_gen()));
        const bool one_at_a_time = *rc::gen::resize(100, rc::gen::inRange(0, 4)) != 0;
        const int ack_delay_ms = *rc::gen::resize(100, rc::gen::inRange(1, 4));
        if (Clock::now() - started > budget) {
          ++past_budget;
          return;
        }
        ++played;
        if (auto broken = run_sequence(rt, steps, one_at_a_time, ack_delay_ms)) {
          smallest = "broken: " + *broken + "\nin " + words(steps, one_at_a_time, ack_delay_ms);
          RC_FAIL(*broken);
        }
      },
      metadata, params);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  std::cout << "[property] " << played << " sequence(s) played, " << past_budget << " past the budget, "
            << urgent_on_a_write << " urgent command(s) on a write's connection, in " << took << " ms (seed "
            << params.seed << ")" << std::endl;
  if (!result.is<rc::detail::SuccessResult>() || smallest) {
    FAIL() << smallest.value_or("(no sequence kept)") << "\nseed " << params.seed << " (PROPERTY_SEED)";
  }
}

}  // namespace
}  // namespace zelvo::lan_client
