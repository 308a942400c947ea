#pragma once

// The pieces the command table is written with (commands_*.cpp only: this header
// pulls in Asio). One entry names a command, its body and its arguments in the
// order they are taken; the entry takes them, runs the body and answers.

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/command_args.hpp"
#include "lib/command_bodies.hpp"
#include "lib/dispatcher.hpp"
#include "platform/common/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::lib {

// One command of the table.
struct CommandEntry {
  std::string_view name;
  RunKind run;
  // Takes the arguments and answers: at once for a synchronous command, from a
  // task of the runtime for an asynchronous one.
  std::function<void(platform::shell::App&, platform::shell::CommandCall, platform::shell::Responder)> handle;
  // Takes the arguments only: what `handle` would answer before its body runs.
  std::function<Status(platform::shell::App&, const platform::shell::CommandCall&)> check;
};

// The table's three parts, one per file; the dispatcher joins them.
std::span<const CommandEntry> device_commands();
std::span<const CommandEntry> transport_commands();
std::span<const CommandEntry> cloud_commands();

// The managed device service under the injected name `key` ("service", "ble").
Result<device_service::DeviceService> managed_service(platform::shell::App& app, std::string_view key,
                                                      std::string_view command);

namespace table {

// What an argument descriptor reads from.
struct Source {
  platform::shell::App& app;
  const CommandArgs& args;
  std::optional<platform::shell::PageId> page{};
  // The call's responder, for a body that answers before it returns; none when
  // only the arguments are checked.
  platform::shell::Responder* responder = nullptr;
};

template <class T>
struct Required {
  using value_type = T;
  std::string_view key;
  Result<T> take(const Source& source) const { return source.args.required<T>(key); }
};

template <class T>
struct Optional {
  using value_type = std::optional<T>;
  std::string_view key;
  Result<std::optional<T>> take(const Source& source) const { return source.args.optional<T>(key); }
};

struct Service {
  using value_type = device_service::DeviceService;
  std::string_view key;
  Result<value_type> take(const Source& source) const {
    return managed_service(source.app, key, source.args.command());
  }
};

struct AppArg {
  using value_type = platform::shell::AppHandlePtr;
  Result<value_type> take(const Source& source) const { return source.app.handle(); }
};

// The page that made the call (none for a call no page made), for bodies
// whose effects must end with the page.
struct PageArg {
  using value_type = std::optional<platform::shell::PageId>;
  Result<value_type> take(const Source& source) const { return source.page; }
};

// The call's responder, handed to the body, which must answer through it: the
// entry's own answer after the body then goes nowhere. For a body whose answer
// must leave before something it holds is let go. The last of an entry's
// arguments, so that no argument taken after it can fail with nobody to answer.
struct ResponderArg {
  using value_type = platform::shell::Responder;
  Result<value_type> take(const Source& source) const {
    if (source.responder == nullptr) return platform::shell::Responder{};
    return std::move(*source.responder);
  }
};

// The shell's runtime, for bodies that hand blocking work to its pool.
struct RuntimeArg {
  using value_type = platform::runtime::Runtime*;
  Result<value_type> take(const Source& source) const { return &source.app.runtime(); }
};

constexpr Required<std::string> text(std::string_view key) { return {key}; }
constexpr Optional<std::string> opt_text(std::string_view key) { return {key}; }
constexpr Required<std::uint16_t> u16(std::string_view key) { return {key}; }
constexpr Optional<std::uint16_t> opt_u16(std::string_view key) { return {key}; }
constexpr Optional<std::uint32_t> opt_u32(std::string_view key) { return {key}; }
constexpr Required<std::uint64_t> u64(std::string_view key) { return {key}; }
constexpr Optional<std::uint64_t> opt_u64(std::string_view key) { return {key}; }
constexpr Optional<float> opt_f32(std::string_view key) { return {key}; }
constexpr Required<bool> boolean(std::string_view key) { return {key}; }
constexpr Optional<bool> opt_boolean(std::string_view key) { return {key}; }
constexpr Required<Json> json(std::string_view key) { return {key}; }
constexpr Optional<Json> opt_json(std::string_view key) { return {key}; }
constexpr Required<std::vector<StatusPeerArg>> peers(std::string_view key) { return {key}; }
constexpr Service service(std::string_view key) { return {key}; }
constexpr AppArg app_handle() { return {}; }
constexpr RuntimeArg runtime() { return {}; }
constexpr PageArg calling_page() { return {}; }
constexpr ResponderArg own_responder() { return {}; }

// Takes every argument in order; the first failure is the result.
template <class... Ds>
Result<std::tuple<typename Ds::value_type...>> take_all(platform::shell::App& app,
                                                        const platform::shell::CommandCall& call,
                                                        const std::tuple<Ds...>& descriptors,
                                                        platform::shell::Responder* responder = nullptr) {
  CommandArgs args(call.name, call.args);
  Source source{app, args, call.page, responder};
  std::tuple<std::optional<typename Ds::value_type>...> taken;
  std::string error;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto take_one = [&](const auto& descriptor, auto& slot) {
      auto value = descriptor.take(source);
      if (!value) {
        error = std::move(value.error());
        return false;
      }
      slot.emplace(std::move(*value));
      return true;
    };
    (void)take_one;  // unused by commands without arguments
    return (take_one(std::get<I>(descriptors), std::get<I>(taken)) && ...);
  }
  (std::index_sequence_for<Ds...>{});
  if (!ok) return fail(std::move(error));
  return std::apply([](auto&... slot) { return std::tuple<typename Ds::value_type...>(std::move(*slot)...); }, taken);
}

template <class... Ds>
auto argument_check(std::tuple<Ds...> descriptors) {
  return [descriptors = std::move(descriptors)](platform::shell::App& app,
                                                const platform::shell::CommandCall& call) -> Status {
    auto values = take_all(app, call, descriptors);
    if (!values) return fail(std::move(values.error()));
    return {};
  };
}

// A body that throws has a fault of its own; the page still gets an answer
// rather than a promise that never settles.
inline std::string body_threw(std::string_view command, const std::exception& e) {
  return std::string(command) + " failed: " + e.what();
}

template <class... Params, class... Ds>
CommandEntry sync_command(std::string_view name, Result<Json> (*body)(Params...), Ds... descriptors) {
  static_assert(std::is_same_v<std::tuple<Params...>, std::tuple<typename Ds::value_type...>>,
                "the body's parameters must be, by value and in order, the types of the table's arguments");
  return {name, RunKind::sync,
          [body, descriptors = std::tuple<Ds...>(descriptors...)](
              platform::shell::App& app, platform::shell::CommandCall call, platform::shell::Responder responder) {
            Result<Json> outcome;
            try {
              auto values = take_all(app, call, descriptors);
              if (values) {
                outcome = std::apply(body, std::move(*values));
              } else {
                outcome = fail(std::move(values.error()));
              }
            } catch (const std::exception& e) {
              outcome = fail(body_threw(call.name, e));
            }
            responder.answer(std::move(outcome));
          },
          argument_check(std::tuple<Ds...>(descriptors...))};
}

// A body answers a value, or the JSON text of one (made once and shared, for
// an answer polled often that seldom changes).
using JsonText = platform::shell::Responder::JsonText;
inline void answer(platform::shell::Responder& responder, Result<Json> outcome) {
  responder.answer(std::move(outcome));
}
inline void answer(platform::shell::Responder& responder, Result<JsonText> outcome) {
  responder.answer_text(std::move(outcome));
}

template <class Outcome, class Body, class... Ds>
asio::awaitable<void> run_task(platform::shell::App* app, platform::shell::CommandCall call,
                               platform::shell::Responder responder, Body body, std::tuple<Ds...> descriptors) {
  Outcome outcome;
  try {
    auto values = take_all(*app, call, descriptors, &responder);
    if (values) {
      outcome = co_await std::apply(body, std::move(*values));
    } else {
      outcome = fail(std::move(values.error()));
    }
  } catch (const std::exception& e) {
    outcome = fail(body_threw(call.name, e));
  }
  answer(responder, std::move(outcome));
}

template <class Outcome, class... Params, class... Ds>
CommandEntry async_command(std::string_view name, asio::awaitable<Outcome> (*body)(Params...), Ds... descriptors) {
  static_assert(std::is_same_v<std::tuple<Params...>, std::tuple<typename Ds::value_type...>>,
                "the body's parameters must be, by value and in order, the types of the table's arguments");
  return {name, RunKind::async,
          [body, descriptors = std::tuple<Ds...>(descriptors...)](
              platform::shell::App& app, platform::shell::CommandCall call, platform::shell::Responder responder) {
            app.runtime().spawn(run_task<Outcome>(&app, std::move(call), std::move(responder), body, descriptors));
          },
          argument_check(std::tuple<Ds...>(descriptors...))};
}

// An asynchronous command with an answer it can often give on the spot (a
// poll of something unchanged): `now` runs on the main thread with the same
// arguments, and only when it has no answer does `body` run as a task.
template <class Outcome, class... Params, class... Ds>
CommandEntry polled_command(std::string_view name, std::optional<JsonText> (*now)(Params...),
                            asio::awaitable<Outcome> (*body)(Params...), Ds... descriptors) {
  auto later = async_command(name, body, descriptors...);
  later.handle = [now, task = std::move(later.handle), descriptors = std::tuple<Ds...>(descriptors...)](
                     platform::shell::App& app, platform::shell::CommandCall call,
                     platform::shell::Responder responder) {
    std::optional<JsonText> answered;
    try {
      if (auto values = take_all(app, call, descriptors)) answered = std::apply(now, std::move(*values));
    } catch (const std::exception&) {
      answered.reset();  // the task takes it, and answers the failure
    }
    if (answered) {
      responder.answer_text(std::move(*answered));
      return;
    }
    task(app, std::move(call), std::move(responder));
  };
  return later;
}

}  // namespace table
}  // namespace zelvo::lib
