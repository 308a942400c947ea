// Generated sequences against a legacy controller's session: reads (text and
// MessagePack replies, whole and cut anywhere, answered late), writes, quick
// writes, staged uploads the controller may refuse, with offs sent while they
// run, and the link dropping and coming back, all over the device service on
// the simulated radio and the simulated legacy controller. Checked against
// what the controller itself recorded:
//   N1 each command ends exactly once, by its own number, with what the
//      controller answered it (a quick write's status never ends another);
//      the counts never go back;
//   N2 a reply sent whole, with no drop and no give-up, arrives whole and
//      readable wherever its notifications were cut;
//   N3 an upload reads saved only when the controller stored what was sent,
//      and a refused one reads "refused: ...";
//   N4 no wait outlasts its limit (with a margin for a loaded machine);
//   N5 only a link that is not there stops a command the controller takes.
// The native side runs in real time: a fixed seed fixes the sequence, not its
// timing, so where timing decides (a read given up or answered first) either
// end is accepted, but only the right one of each.
//
// PROPERTY_RUNS and PROPERTY_SEED set the runs and the seed for a longer hunt.
// A failure names the rule broken, the step it broke at and the sequence; and
// since a race may not fail again while the sequence is shrunk, the first
// failing sequence is shown too, with the last log lines of its run.

#include <gtest/gtest.h>
#include <rapidcheck.h>

// Fault records are written with designated initializers naming only the faults a step sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_service/quick.hpp"
#include "devsim/legacy_controller.hpp"
#include "send_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Json = nlohmann::json;

enum class Kind { read, write, quick, upload, drop };

struct Step {
  Kind kind = Kind::read;
  bool chunked = true;   // a read: GET_SYSTEM (chunked) or GET_STORAGE (one notification)
  bool msgpack = false;  // a read's reply packed
  int latency_ms = 0;    // a read answered this much later
  std::vector<std::size_t> cuts;  // where the controller cuts a read's reply
  bool awaited = true;   // a read waited for before the next step (else it may be given up)
  int output = 1;        // a write's or quick write's output
  int size = 0;          // an upload's size
  int refuse = -1;       // an upload: -1 none, -2 its END, k its chunk k
  bool off_during = false;  // an upload: an off goes as a quick write while it runs


  friend bool operator==(const Step&, const Step&) = default;
};

// A step in words, as a failing sequence is shown.
void showValue(const Step& s, std::ostream& os) {
  switch (s.kind) {
    case Kind::read:
      os << "read " << (s.chunked ? "GET_SYSTEM" : "GET_STORAGE") << (s.msgpack ? ":msgpack" : "") << " answered "
         << s.latency_ms << " ms late, cut at [";
      for (auto c : s.cuts) os << c << ' ';
      os << "]" << (s.awaited ? ", awaited" : ", not awaited");
      break;
    case Kind::write: os << "write OUTPUT_ON:" << s.output; break;
    case Kind::quick: os << "quick write OUTPUT_OFF:" << s.output; break;
    case Kind::upload:
      os << "upload SET_SHOW of " << s.size << " bytes"
         << (s.refuse == -2 ? ", END refused" : s.refuse >= 0 ? ", chunk " + std::to_string(s.refuse) + " refused" : "")
         << (s.off_during ? ", an off sent while it runs" : "");
      break;
    case Kind::drop: os << "the link drops"; break;
  }
}

}  // namespace
}  // namespace zelvo::device_service::test

namespace rc {
template <>
struct Arbitrary<zelvo::device_service::test::Step> {
  static Gen<zelvo::device_service::test::Step> arbitrary() {
    using zelvo::device_service::test::Kind;
    using zelvo::device_service::test::Step;
    auto read = gen::apply(
        [](bool chunked, bool msgpack, int latency, std::vector<std::size_t> cuts, bool awaited) {
          if (cuts.size() > 4) cuts.resize(4);
          std::ranges::sort(cuts);
          Step s;
          s.kind = Kind::read;
          s.chunked = chunked;
          s.msgpack = msgpack;
          s.latency_ms = latency;
          s.cuts = std::move(cuts);
          s.awaited = awaited;
          return s;
        },
        gen::arbitrary<bool>(), gen::arbitrary<bool>(), gen::inRange(0, 61),
        gen::container<std::vector<std::size_t>>(gen::inRange<std::size_t>(1, 300)),
        gen::arbitrary<bool>());
    auto output = [](Kind kind) {
      return gen::map(gen::inRange(1, 5), [kind](int o) {
        Step s;
        s.kind = kind;
        s.output = o;
        return s;
      });
    };
    auto upload = gen::apply(
        [](int size, int refuse, bool off) {
          Step s;
          s.kind = Kind::upload;
          s.size = size;
          s.refuse = refuse;
          s.off_during = off;
          return s;
        },
        gen::inRange(600, 2500), gen::weightedElement<int>({{4, -1}, {1, -2}, {1, 0}, {1, 1}}),
        gen::arbitrary<bool>());
    auto drop = gen::just([] {
      Step s;
      s.kind = Kind::drop;
      return s;
    }());
    return gen::weightedOneOf<Step>(
        {{5, read}, {2, output(Kind::write)}, {3, output(Kind::quick)}, {3, upload}, {1, drop}});
  }
};
}  // namespace rc

namespace zelvo::device_service::test {
namespace {

// The limits of a run, scaled down: a late reply begins within the quiet.
Limits property_limits() {
  Limits l = send_limits();
  l.legacy_quiet = milliseconds(150);
  l.legacy_quiet_max = milliseconds(1000);
  l.legacy_write = milliseconds(1000);
  l.legacy_stage_ack = milliseconds(1000);
  l.legacy_ack_poll = milliseconds(5);
  l.quick_write = std::chrono::seconds(1);
  return l;
}

// How much longer than its limit a wait may take on a loaded machine.
constexpr auto kMargin = milliseconds(1500);

struct Sent {
  std::uint64_t seq = 0;
  std::string word;
  bool quick = false;
};

constexpr const char* kN1 = "N1 each command ends exactly once, by its own number, with what the controller answered it";
constexpr const char* kN1Counts = "N1 the counts of ends and replies never go back";
constexpr const char* kN2 = "N2 a reply sent whole, with no drop and no give-up, arrives whole and readable";
constexpr const char* kN3 = "N3 an upload reads saved only when the controller stored what was sent, a refused one "
                            "reads \"refused: ...\"";
constexpr const char* kN4 = "N4 no wait outlasts its limit";
constexpr const char* kN5 = "N5 only a link that is not there stops a command";
constexpr const char* kSetUp = "set-up: the controller's replies read whole before the steps";

// A rule checked: broken, it throws rapidcheck's failure with the rule's
// name, where the run was and, when given, what the service said.
#define HOLDS(rule, expression, ...)                                              \
  do {                                                                            \
    try {                                                                         \
      RC_ASSERT(expression);                                                      \
    } catch (const rc::detail::CaseResult& broken) {                              \
      throw broken_rule(rule, broken, std::string(__VA_ARGS__));                  \
    }                                                                             \
  } while (false)

std::string ends_text(const std::vector<models::CommandEnd>& ends) {
  std::ostringstream os;
  for (const auto& end : ends) {
    os << "[#" << end.seq << ' ' << end.command << (end.ok ? " ok " : " failed ") << models::to_text(end.cause)
       << (end.detail.empty() ? "" : ": " + end.detail) << "] ";
  }
  return os.str();
}

std::string steps_text(const std::vector<Step>& steps) {
  std::ostringstream os;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    os << "  " << i + 1 << ". ";
    showValue(steps[i], os);
    os << '\n';
  }
  return os.str();
}

std::set<std::string> keys_of(const std::string& text) {
  std::set<std::string> out;
  const auto parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return out;
  for (const auto& [key, value] : parsed.items()) out.insert(key);
  return out;
}

class LegacySessionProperty : public SendTest {
 protected:
  struct Failure {
    std::string message;
    std::vector<Step> steps;
    std::string log_tail;
  };

  rc::detail::CaseResult broken_rule(const char* rule, const rc::detail::CaseResult& broken,
                                     const std::string& said) const {
    std::string text = std::string("broken: ") + rule + "\n" + where + "\n" + broken.description;
    if (!said.empty()) text += "\nthe service: " + said;
    return rc::detail::CaseResult(rc::detail::CaseResult::Type::Failure, std::move(text));
  }

  // One run, its failure kept: the first and the shortest are shown at the end.
  void run_and_keep(const std::vector<Step>& steps) {
    logs.clear();
    try {
      run_steps(steps);
    } catch (const rc::detail::CaseResult& broken) {
      const auto lines = logs.all();
      const auto cut = lines.size() > 6000 ? lines.rfind('\n', lines.size() - 6000) : std::string::npos;
      Failure failure{broken.description, steps, cut == std::string::npos ? lines : lines.substr(cut + 1)};
      if (!first_failure) first_failure = failure;
      if (!shortest_failure || steps.size() <= shortest_failure->steps.size()) shortest_failure = std::move(failure);
      throw;
    }
  }

  // One run: a controller of its own and a service of its own.
  void run_steps(const std::vector<Step>& steps) {
    const std::string id = "leg-" + std::to_string(++run_number);
    where = "before the steps";
    auto legacy = std::make_shared<devsim::LegacyController>(devsim::LegacyControllerOptions{.chunk_size = 64});
    auto control = sim->add_peripheral(id, legacy);
    radio_sees_everything();
    const Limits limits = property_limits();
    auto s = start(limits);

    std::vector<Sent> sent;
    std::map<std::uint64_t, std::vector<models::CommandEnd>> ends;
    std::uint64_t seen_ends = 0;
    std::uint64_t seen_replies = 0;
    std::optional<std::uint64_t> checked_reply;
    std::map<std::string, std::set<std::string>> reference;

    const auto session = [&] {
      auto snap = state_of(s);
      const auto* found = session_in(snap, id);
      return found ? std::optional<BleDeviceSession>(*found) : std::nullopt;
    };
    const auto word_of = [&](std::uint64_t seq) {
      auto found = std::ranges::find(sent, seq, &Sent::seq);
      return found == sent.end() ? std::string() : found->word;
    };
    // The ends since the last look, and the reply last recorded (N1: counts never go back).
    const auto collect = [&] {
      auto now = session();
      if (!now) return;
      HOLDS(kN1Counts, now->end_count >= seen_ends);
      HOLDS(kN1Counts, now->reply_count >= seen_replies);
      const auto fresh = now->end_count - seen_ends;
      HOLDS(kN1Counts, fresh <= now->recent_ends.size());
      for (auto i = now->recent_ends.size() - fresh; i < now->recent_ends.size(); ++i) {
        ends[now->recent_ends[i].seq].push_back(now->recent_ends[i]);
      }
      seen_ends = now->end_count;
      seen_replies = now->reply_count;
      // A read's reply is its own: never another read's, never empty (N1).
      if (now->last_response_seq && now->last_response_seq != checked_reply) {
        checked_reply = now->last_response_seq;
        const std::string word = word_of(*now->last_response_seq);
        if (reference.contains(word) && now->last_response_payload && !now->last_response_payload->empty()) {
          HOLDS(kN1, keys_of(*now->last_response_payload) == reference.at(word),
                "reply #" + std::to_string(*now->last_response_seq) + " of " + word + " recorded as " +
                    *now->last_response_payload);
        }
      }
    };
    const auto ended = [&](std::uint64_t seq) {
      collect();
      return ends.contains(seq);
    };
    const auto wait_for_end = [&](std::uint64_t seq, Clock::duration within) {
      const auto until = Clock::now() + within;
      while (!ended(seq) && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
      return ended(seq);
    };
    const auto timed_send = [&](const std::string& text, Clock::duration limit) {
      const auto start = Clock::now();
      auto result = run(rt, send_ble_command(s, id, text));
      HOLDS(kN4, Clock::now() - start <= limit + kMargin, text + " was sent");
      return result;
    };
    const auto quick_write = [&](int output) {
      const auto start = Clock::now();
      auto result = run(rt, send_ble_command_quick(s, id, "OUTPUT_OFF:" + std::to_string(output)));
      HOLDS(kN4, Clock::now() - start <= limits.quick_write + kMargin, "a quick write");
      if (result) {
        sent.push_back({result->seq, "OUTPUT_OFF", true});
      } else {
        // Only a link not there (yet) stops it.
        HOLDS(kN5, result.error().starts_with("the link is"), result.error());
      }
    };
    const auto send_limit = limits.legacy_quiet_max + limits.legacy_write + limits.connect + limits.discovery +
                            limits.listener_ready;

    // What each read answers, as the controller sends it whole and awaited.
    for (const std::string word : {"GET_SYSTEM", "GET_STORAGE"}) {
      auto read = timed_send(word, send_limit);
      HOLDS(kSetUp, read.has_value(), read ? std::string() : read.error());
      HOLDS(kSetUp, wait_for_end(read->sent->seq, limits.legacy_stage_ack));
      reference[word] = keys_of(session()->last_response_payload.value_or(""));
      HOLDS(kSetUp, !reference[word].empty());
    }
    collect();
    checked_reply.reset();

    bool dropped = false;  // since the last command that connected again
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      {
        std::ostringstream os;
        os << "at step " << i + 1 << " of " << steps.size() << ": ";
        showValue(step, os);
        where = os.str();
      }
      switch (step.kind) {
        case Kind::read: {
          const std::string word = step.chunked ? "GET_SYSTEM" : "GET_STORAGE";
          legacy->set_faults({.cut_at = step.cuts,
                              .once = {devsim::CommandFault{.command = word, .latency = milliseconds(step.latency_ms)}}});
          auto read = timed_send(word + (step.msgpack ? ":msgpack" : ""), send_limit);
          dropped = false;
          if (!read) {
            HOLDS(kN5, read.error().starts_with("the link is down"), read.error());
            break;
          }
          sent.push_back({read->sent->seq, word});
          if (step.awaited) {
            // N2: sent whole, with no drop and no give-up: whole and readable.
            HOLDS(kN2, wait_for_end(read->sent->seq, limits.legacy_stage_ack), "no end of #" + std::to_string(read->sent->seq));
            const auto& end = ends.at(read->sent->seq).front();
            HOLDS(kN2, end.ok, ends_text(ends.at(read->sent->seq)));
            HOLDS(kN2, end.cause == EndCause::device, ends_text(ends.at(read->sent->seq)));
            const auto now = session();
            HOLDS(kN2, now->last_response_seq == read->sent->seq);
            HOLDS(kN2, keys_of(now->last_response_payload.value_or("")) == reference.at(word),
                  now->last_response_payload.value_or("no reply"));
          }
          break;
        }
        case Kind::write: {
          legacy->set_faults({});
          auto write = timed_send("OUTPUT_ON:" + std::to_string(step.output), send_limit);
          dropped = false;
          if (!write) {
            HOLDS(kN5, write.error().starts_with("the link is down"), write.error());
            break;
          }
          sent.push_back({write->sent->seq, "OUTPUT_ON"});
          HOLDS(kN1, wait_for_end(write->sent->seq, limits.legacy_stage_ack), "no end of #" + std::to_string(write->sent->seq));
          break;
        }
        case Kind::quick:
          quick_write(step.output);
          break;
        case Kind::upload: {
          devsim::LegacyFaults faults;
          if (step.refuse == -2) faults.refuse_end = true;
          if (step.refuse >= 0) faults.refuse_chunk = static_cast<std::size_t>(step.refuse);
          legacy->set_faults(faults);
          // Unique to its run and step, so that no earlier file passes for it.
          const std::string show = "{\"run\":" + std::to_string(run_number) + ",\"step\":" + std::to_string(i) +
                                   ",\"pad\":\"" + std::string(static_cast<std::size_t>(step.size), 'x') + "\"}";
          const auto before = legacy->commands().size();
          auto upload = rt.spawn_future(send_ble_command(s, id, "SET_SHOW:" + show));
          if (step.off_during) {
            while (legacy->commands().size() < before + 2 &&
                   upload.wait_for(milliseconds(0)) != std::future_status::ready) {
              std::this_thread::sleep_for(milliseconds(1));
            }
            quick_write(step.output);
          }
          const std::size_t stages = 3 + show.size() / 200;
          HOLDS(kN4, upload.wait_for(limits.legacy_quiet_max + limits.connect + limits.discovery +
                                    limits.listener_ready + (limits.legacy_stage_ack + limits.legacy_write) * stages +
                                    kMargin) == std::future_status::ready);
          auto result = upload.get();
          // Whether the controller refused a stage it was sent.
          const auto received = legacy->commands();
          const std::string refused_chunk = "SET_SHOW:CHUNK:" + std::to_string(step.refuse) + ":";
          const auto stage_sent = [&](const std::string& prefix) {
            return std::any_of(received.begin() + static_cast<std::ptrdiff_t>(before), received.end(),
                               [&](const std::string& c) { return c.starts_with(prefix); });
          };
          const bool refused = (step.refuse == -2 && stage_sent("SET_SHOW:END")) ||
                               (step.refuse >= 0 && stage_sent(refused_chunk));
          if (result) {
            sent.push_back({result->sent->seq, "SET_SHOW"});
            // N3: saved only when the controller stored what was sent.
            HOLDS(kN3, !refused);
            HOLDS(kN3, legacy->show() == show);
          } else {
            HOLDS(kN3, legacy->show() != show, result.error());
            if (refused) {
              HOLDS(kN3, result.error().starts_with("refused: "), result.error());
            } else {
              // Only the link stops an upload nothing refuses.
              HOLDS(kN5, result.error().starts_with("the link is down"), result.error());
            }
          }
          break;
        }
        case Kind::drop:
          control->drop_link();
          dropped = true;
          // The listener hears of it and ends what waits.
          std::this_thread::sleep_for(milliseconds(20));
          break;
      }
      collect();
    }
    (void)dropped;
    where = "once settled, after the last step";

    // Settled: nothing pending, every status in.
    const auto until = Clock::now() + limits.legacy_quiet_max + kMargin;
    while (Clock::now() < until) {
      const auto now = session();
      const bool owed = state(s, [&](const BleServiceState& st) { return st.quick_status_owed.contains(id); });
      if (now && !now->pending_command && !owed) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(limits.legacy_quiet);
    collect();

    // N1: each command ends exactly once, by its own number; a quick write is
    // handed over once and takes at most its own status, which is an OK.
    for (const auto& command : sent) {
      const auto found = ends.find(command.seq);
      HOLDS(kN1, found != ends.end(), "#" + std::to_string(command.seq) + " " + command.word + " never ended");
      const auto& own = found->second;
      for (const auto& end : own) HOLDS(kN1, end.command == command.word, ends_text(own));
      if (!command.quick) {
        HOLDS(kN1, own.size() == 1u, ends_text(own));
        continue;
      }
      const auto handed = std::ranges::count_if(own, [](const auto& e) { return e.cause != EndCause::device; });
      const auto statuses = std::ranges::count_if(own, [](const auto& e) { return e.cause == EndCause::device; });
      HOLDS(kN1, handed == 1, ends_text(own));
      HOLDS(kN1, statuses <= 1, ends_text(own));
      for (const auto& end : own) {
        if (end.cause == EndCause::device) HOLDS(kN1, end.ok, ends_text(own));
      }
    }
    app->unwatch();
    control->drop_link();
  }

  int run_number = 0;
  std::string where;  // the step being played, for a failure's words
  std::optional<Failure> first_failure;
  std::optional<Failure> shortest_failure;
};

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRuns = 4;
#else
constexpr int kRuns = 120;
#endif

TEST_F(LegacySessionProperty, HoldsUnderAnyInterleaving) {
  rc::detail::TestParams params;
  params.seed = static_cast<std::uint64_t>(env_int("PROPERTY_SEED", 6901));
  params.maxSuccess = env_int("PROPERTY_RUNS", kRuns);
  params.maxSize = 12;  // steps in a sequence
  rc::detail::TestMetadata metadata;
  metadata.id = "LegacySessionProperty/HoldsUnderAnyInterleaving";
  metadata.description = "a legacy controller's session";
  const auto started = Clock::now();
  const auto result = rc::detail::checkTestable(
      [this](const std::vector<Step>& steps) { run_and_keep(steps); },
      metadata, params);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  std::cout << "[property] " << params.maxSuccess << " run(s), seed " << params.seed << ", " << took.count()
            << " ms" << std::endl;
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream ss;
    rc::detail::printResultMessage(result, ss);
    const auto told = [&](const char* which, const Failure& failure) {
      ss << "\n\n" << which << " failing sequence (" << failure.steps.size() << " step(s)):\n"
         << steps_text(failure.steps) << failure.message << "\nthe last log lines of its run:\n" << failure.log_tail;
    };
    if (shortest_failure) told("The shortest", *shortest_failure);
    if (first_failure && first_failure->steps != shortest_failure->steps) told("The first", *first_failure);
    FAIL() << ss.str();
  }
}

}  // namespace
}  // namespace zelvo::device_service::test
