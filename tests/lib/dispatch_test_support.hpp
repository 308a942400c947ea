#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "device_service/device_service.hpp"
#include "lib/dispatcher.hpp"
#include "platform/ble/sim_central.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/headless_shell.hpp"

// Lets failed comparisons of answers print the answer (found by argument-dependent
// lookup through the JSON type).
namespace nlohmann {
inline void PrintTo(const ::zelvo::Result<json>& answer, std::ostream* os) {
  if (answer) {
    *os << "value " << answer->dump();
  } else {
    *os << "error \"" << answer.error() << "\"";
  }
}
}  // namespace nlohmann

namespace zelvo::lib::test {

using Json = platform::shell::Json;

struct Outcome {
  Result<Json> answer;
  bool on_worker = false;  // answered on one of the runtime's worker threads
  std::thread::id thread;
};

struct Dispatched {
  bool handled = false;
  bool answered_before_return = false;
  std::shared_ptr<std::atomic<bool>> answered;  // set when the responder is answered
  std::future<Outcome> outcome;
};

// Dispatches one call with a responder that records where and when it is answered.
inline Dispatched dispatch_call(testing::HeadlessShell& shell, std::string name, std::optional<Json> args) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Dispatched result;
  result.answered = answered;
  result.outcome = promise->get_future();
  auto& runtime = shell.runtime();
  platform::shell::Responder responder([promise, answered, &runtime](Result<Json> answer) {
    answered->store(true);
    promise->set_value({std::move(answer), runtime.on_worker_thread(), std::this_thread::get_id()});
  });
  result.handled = dispatch(shell, {std::move(name), std::move(args)}, std::move(responder));
  result.answered_before_return = answered->load();
  return result;
}

// The answer of a call that must be handled and answered (within a generous limit
// that only a hung task reaches).
inline Result<Json> answer_of(testing::HeadlessShell& shell, std::string name, std::optional<Json> args) {
  auto call = dispatch_call(shell, name, std::move(args));
  EXPECT_TRUE(call.handled) << name;
  if (!call.handled) return fail("not handled");
  if (call.outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was never answered";
    return fail("never answered");
  }
  return call.outcome.get().answer;
}

inline void manage_service(testing::HeadlessShell& shell) {
  shell.state().manage(
      std::make_shared<device_service::DeviceService>(device_service::DeviceService::create(
          std::make_shared<platform::ble::SimCentral>(
              platform::ble::SimCentral::Options{.has_adapter = false, .timing = {}}),
          std::nullopt)));
}

inline std::string unavailable(std::string_view command) {
  return std::string(command) + " is not available in this build";
}

}  // namespace zelvo::lib::test
