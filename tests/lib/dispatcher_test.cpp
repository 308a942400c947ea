/*
 * Checks the dispatcher from the caller's side: which names it takes, the exact texts it answers,
 * the order in which faults are found and the thread an answer comes from. Calls mostly go through
 * dispatch_call, which records the answer in a future, or answer_of, which also waits for it;
 * check_arguments is used where a body must not run. The fixture manages a service without an
 * adapter, while the order, async and poll tests build shells of their own. Tests that fetch the
 * catalogue redirect it through an environment variable, which is process-wide, so they set it
 * before dispatching and remove it at the end.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <cstdlib>
#include <future>
#include <string>

#include "lib/command_args.hpp"
#include "lib/dispatch_test_support.hpp"

namespace zelvo::lib::test {
namespace {

// Spells the message out by hand, unlike the table test, which uses invalid_args. A change of
// wording in the shared helper therefore fails here.
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The command appears twice in the result: missing("port", "usb_read_serial") gives "invalid args
// `port` for command `usb_read_serial`: command usb_read_serial missing required key port".
std::string missing(std::string_view key, std::string_view command) {
  return invalid(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

// fetch_mp3_list takes no arguments and reaches no device: pointed at a closed
// port on the loopback, it answers at once with this text.
constexpr const char* kClosedCatalogue = "http://127.0.0.1:9";
// Contains the origin above followed by the path of the catalogue, so the two constants have to
// change together.
const std::string kCatalogueUnreachable = "error sending request for url (http://127.0.0.1:9/mp3/files.json)";

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { manage_service(shell); }
  testing::HeadlessShell shell;
};

TEST_F(Dispatcher, UnknownNamesAreLeftToTheShellUnanswered) {
  // Near misses of a real name: other case, a space at either end, a missing letter, a trailing
  // newline. Names are matched byte for byte, without trimming or folding.
  for (const char* name : {"Initialize_ble", "INITIALIZE_BLE", "initialize_ble ", " initialize_ble", "initialize_bl",
                           "initialize_ble\n", "", "Command"}) {
    SCOPED_TRACE(name);
    auto call = dispatch_call(shell, name, Json::object());
    EXPECT_FALSE(call.handled);
    // The flag is read and not the future, because a call that is left alone never puts an Outcome
    // into it.
    EXPECT_FALSE(call.answered->load());
  }
  EXPECT_EQ(command_not_found("Initialize_ble"), "Command Initialize_ble not found");
}

TEST_F(Dispatcher, MakeDispatcherIsTheShellsHandler) {
  ::setenv("ZELVO_SOUND_CATALOGUE_ORIGIN", kClosedCatalogue, 1);
  auto handler = make_dispatcher();
  std::promise<Result<Json>> answered;
  auto future = answered.get_future();
  platform::shell::Responder responder([&](Result<Json> answer) { answered.set_value(std::move(answer)); });
  EXPECT_TRUE(handler(shell, {"fetch_mp3_list", Json::object()}, responder));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // This error can only come from the body's own request, so it shows that the handler ran the
  // command and did not stop at checking the arguments.
  EXPECT_EQ(future.get(), fail(kCatalogueUnreachable));
  // One capital letter makes the name unknown. An empty responder is enough, since the handler
  // must return false without answering.
  EXPECT_FALSE(handler(shell, {"fetch_mp3_List", Json::object()}, platform::shell::Responder()));
  ::unsetenv("ZELVO_SOUND_CATALOGUE_ORIGIN");
}

// The texts the page sees for the argument faults it can make, in full.
TEST_F(Dispatcher, ArgumentFailureTexts) {
  struct Case {
    const char* command;
    // The nested braces become a JSON object because each inner list is a pair that starts with a
    // string. An empty object has to be written as Json::object().
    Json args;
    std::string expected;
  };
  // "Invalid type" is for a value of the wrong kind, "invalid value" for a number of the right
  // kind outside the range. 4294967296 is 2^32, one more than a u32 holds, and 65536 is one more
  // than a u16 holds. 8080.0 is refused as a type although it is whole, and 1e39 exceeds the
  // largest f32, about 3.4e38. An optional key such as limit is checked just as strictly once it
  // is present.
  const Case cases[] = {
      {"send_ble_command", {{"deviceId", "dev-1"}}, missing("commandText", "send_ble_command")},
      {"send_ble_command",
       {{"deviceId", "dev-1"}, {"commandText", nullptr}},
       invalid("commandText", "send_ble_command", "invalid type: null, expected a string")},
      {"cloud_list_alerts",
       {{"deviceId", "d"}, {"accessToken", "t"}, {"limit", -1}},
       invalid("limit", "cloud_list_alerts", "invalid value: integer -1, expected u32")},
      {"cloud_list_alerts",
       {{"deviceId", "d"}, {"accessToken", "t"}, {"limit", "20"}},
       invalid("limit", "cloud_list_alerts", "invalid type: string \"20\", expected u32")},
      {"cloud_list_alerts",
       {{"deviceId", "d"}, {"accessToken", "t"}, {"limit", 4294967296}},
       invalid("limit", "cloud_list_alerts", "invalid value: integer 4294967296, expected u32")},
      {"lan_provision",
       {{"ip", "10.0.0.2"}, {"port", 65536}, {"fields", Json::object()}},
       invalid("port", "lan_provision", "invalid value: integer 65536, expected u16")},
      {"wait_for_cloud_auth_callback",
       {{"port", 8080.0}, {"timeoutMs", 1}, {"expectedState", "s"}},
       invalid("port", "wait_for_cloud_auth_callback", "invalid type: number 8080.0, expected u16")},
      {"elevenlabs_generate_sound",
       {{"prompt", "wind"}, {"durationSeconds", 1e39}},
       invalid("durationSeconds", "elevenlabs_generate_sound", "invalid value: number 1e+39, expected f32")},
      {"lan_live_output",
       {{"ip", "i"}, {"keyB64", "k"}, {"output", "o"}, {"state", 1}},
       invalid("state", "lan_live_output", "invalid type: integer 1, expected a boolean")},
      {"lan_status_listen",
       {{"peers", Json::array({Json{{"deviceId", "d"}, {"keyB64", "k"}}})}},
       invalid("peers", "lan_status_listen", "element 0: missing field `ip`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Goes through the real dispatch, yet no body runs, because each case is refused while its
    // arguments are read.
    EXPECT_EQ(answer_of(shell, c.command, c.args), fail(c.expected));
  }
}

TEST_F(Dispatcher, EdgeValuesThatAreAccepted) {
  struct Case {
    const char* command;
    Json args;
  };
  // The limits themselves are inside the range: 65535 and 0 for a u16, 18446744073709551615 (2^64
  // - 1) for a u64, and -3.4e38 just within f32. A whole number such as 3 is taken for an f32,
  // though the reverse, 8080.0 for a u16, is refused.
  const Case cases[] = {
      {"lan_send_command", {{"ip", "i"}, {"tcpPort", nullptr}, {"keyB64", "k"}, {"command", "c"}}},
      {"lan_provision", {{"ip", "i"}, {"port", 65535}, {"fields", nullptr}}},  // required JSON may be null
      {"lan_provision", {{"ip", "i"}, {"port", 0}, {"fields", Json::array()}}},
      {"ble_ota_begin_url",
       {{"deviceId", "d"}, {"url", "u"}, {"variant", "v"}, {"sha256", "s"}, {"size", 18446744073709551615ull}}},
      {"elevenlabs_generate_sound", {{"prompt", "wind"}, {"durationSeconds", 3}}},
      {"elevenlabs_generate_sound", {{"prompt", "wind"}, {"durationSeconds", -3.4e38}}},
      {"lan_status_listen", {{"peers", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Stops after the check, because these arguments are all good and a dispatch would go on to
    // run the bodies.
    EXPECT_TRUE(check_arguments(shell, platform::shell::CommandCall{c.command, c.args}));
  }
}

// With several bad arguments the first in the command's order is reported: JSON
// arguments before the service, except where the application handle or the "ble"
// service sit between them.
TEST(DispatcherOrder, TheFirstFailingArgumentInOrderIsReported) {
  testing::HeadlessShell shell;  // no service managed
  struct Case {
    const char* command;
    Json args;
    std::string expected;
  };
  const std::string no_service =
      "state not managed for field `service` on command `send_ble_command`. "
      "You must call `.manage()` before using this command";
  // The same bad limit gives two results. cloud_list_diagnostics reads limit before accessToken,
  // so the limit is reported; cloud_list_alerts reads accessToken first, so the missing token
  // hides it. The three send_ble_command cases go one step further each time: deviceId, then
  // commandText, and the service only when both are good.
  const Case cases[] = {
      {"send_ble_command", Json::object(), missing("deviceId", "send_ble_command")},
      {"send_ble_command", {{"deviceId", "d"}}, missing("commandText", "send_ble_command")},
      {"send_ble_command", {{"deviceId", "d"}, {"commandText", "PING"}}, no_service},
      {"cloud_list_diagnostics",
       {{"deviceId", "d"}, {"limit", "x"}},
       invalid("limit", "cloud_list_diagnostics", "invalid type: string \"x\", expected u32")},
      {"cloud_list_alerts", {{"deviceId", "d"}, {"limit", "x"}}, missing("accessToken", "cloud_list_alerts")},
      {"adoption_reset_device", Json::object(), missing("peripheralId", "adoption_reset_device")},
      {"adoption_reset_device",
       {{"peripheralId", "p"}},
       "state not managed for field `ble` on command `adoption_reset_device`. "
       "You must call `.manage()` before using this command"},
      {"adoption_scan",
       {{"timeoutSecs", -4}},
       invalid("timeoutSecs", "adoption_scan", "invalid value: integer -4, expected u64")},
      {"lan_send_command",
       {{"ip", 1}, {"tcpPort", -1}},
       invalid("ip", "lan_send_command", "invalid type: integer 1, expected a string")},
      {"lan_send_command",
       {{"ip", "i"}, {"tcpPort", -1}},
       invalid("tcpPort", "lan_send_command", "invalid value: integer -1, expected u16")},
      {"cloud_update_alert_config",
       {{"deviceId", "d"}, {"alertEnabled", "yes"}},
       missing("accessToken", "cloud_update_alert_config")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(answer_of(shell, c.command, c.args), fail(c.expected));
  }
}

TEST_F(Dispatcher, ProtocolInfoTakesTheService) {
  // A second shell with nothing managed, next to the fixture's, so both outcomes of the same
  // command are seen in one test.
  testing::HeadlessShell bare;
  auto call = dispatch_call(bare, "get_ble_protocol_info", Json::object());
  // Fatal, because get() on the next line would block if the synchronous command had not answered
  // yet.
  ASSERT_TRUE(call.answered_before_return);
  EXPECT_EQ(call.outcome.get().answer,
            fail("state not managed for field `service` on command `get_ble_protocol_info`. You must call "
                 "`.manage()` before using this command"));
  // With the service managed the answer is the catalogue, keys in the record's order.
  auto info = answer_of(shell, "get_ble_protocol_info", Json::object());
  ASSERT_TRUE(info) << info.error();
  std::vector<std::string> keys;
  // The keys are compared position by position, so the order is tested along with the names:
  // serviceUuid has to come first even though "characteristics" sorts before it.
  for (const auto& [key, value] : info->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"serviceUuid", "characteristics", "commands", "statuses",
                                            "chunkedResponses", "completionMarkers", "commandFormat",
                                            "pairingFlow", "sessionNotes"}));
}

TEST_F(Dispatcher, BytesPayloadText) {
  // Only the first key is named. commandText is just as unreadable in a bytes payload, but reading
  // stops at deviceId.
  EXPECT_EQ(answer_of(shell, "send_ble_command", std::nullopt),
            fail("invalid args `deviceId` for command `send_ble_command`: command send_ble_command expected a value "
                 "for key deviceId but the IPC call used a bytes payload"));
}

TEST_F(Dispatcher, ArgumentsThatAreNotAnObjectHaveNoKeys) {
  // The array holds the text "port" as an element, which does not count as a key, so the argument
  // is reported as missing and not as a wrong type.
  EXPECT_EQ(answer_of(shell, "usb_read_serial", Json::array({"port"})), fail(missing("port", "usb_read_serial")));
  // Every argument of lan_discover is optional: the body runs with its defaults
  // (and answers whatever browsing gives here), the arguments are not refused.
  auto discovered = answer_of(shell, "lan_discover", Json("x"));
  // Either outcome of the browsing is accepted; only a refusal of the arguments fails. The error
  // is read only when there is no value, both in the condition and in the message.
  EXPECT_TRUE(discovered || !discovered.error().starts_with("invalid args")) << (discovered ? "" : discovered.error());
}

TEST_F(Dispatcher, DebugLogWritesTheMessageVerbatimAndAnswersNull) {
  struct Case {
    std::string message;
    std::string written;
  };
  // Nothing is escaped or trimmed: quotes stay bare, a real newline stays a line break, a
  // backslash followed by n stays two characters and UTF-8 bytes pass unchanged. One newline is
  // added at the end, so an empty message still writes "\n".
  const Case cases[] = {
      {"[v1] hello \"page\"", "[v1] hello \"page\"\n"},
      {"two\nlines\\n\ttab", "two\nlines\\n\ttab\n"},
      {"", "\n"},
      {"caf\xC3\xA9 \xE2\x80\xA6", "caf\xC3\xA9 \xE2\x80\xA6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ::testing::internal::CaptureStdout();
    auto call = dispatch_call(shell, "debug_log", Json{{"message", c.message}});
    // The capture can end right after the dispatch because debug_log is synchronous: the line is
    // already written when the call returns.
    std::string written = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(call.answered_before_return);
    EXPECT_EQ(call.outcome.get().answer, Json(nullptr));
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(Dispatcher, DebugLogWithoutAMessageWritesNothing) {
  ::testing::internal::CaptureStdout();
  // The text is sent under a key the command does not read. The arguments are checked before the
  // body runs, so the refusal must leave the output empty.
  auto answer = answer_of(shell, "debug_log", Json{{"text", "hi"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(answer, fail(missing("message", "debug_log")));
}

// An asynchronous command is handed to the runtime and dispatch returns at once:
// with the only worker held, the call is handled but not yet answered.
TEST(DispatcherAsync, DispatchDoesNotWaitForTheTask) {
  // With a single worker, one blocked task is enough to keep every later task from starting.
  testing::HeadlessShell shell(testing::HeadlessShell::Options{.worker_threads = 1, .blocking_threads = 1});
  std::promise<void> release;
  std::promise<void> holding;
  auto released = release.get_future().share();
  // The gate and the pointer are parameters and not captures: parameters are copied into the
  // coroutine frame, whereas the lambda object is a temporary that is gone after this statement,
  // and captures would dangle with it.
  shell.runtime().spawn([](std::shared_future<void> gate, std::promise<void>* started) -> asio::awaitable<void> {
    started->set_value();
    gate.wait();  // holds the worker thread on purpose
    co_return;
  }(released, &holding));
  // Makes sure the worker is really held before the call is dispatched. Without this wait the
  // fetch might run first and the check for "not yet answered" would depend on timing.
  holding.get_future().wait();

  ::setenv("ZELVO_SOUND_CATALOGUE_ORIGIN", kClosedCatalogue, 1);
  auto call = dispatch_call(shell, "fetch_mp3_list", Json::object());
  EXPECT_TRUE(call.handled);
  // A wait of zero seconds only looks at the state. It has to come before the release, after which
  // the task is free to answer at any moment.
  EXPECT_EQ(call.outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(call.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = call.outcome.get();
  EXPECT_TRUE(outcome.on_worker);
  EXPECT_EQ(outcome.answer, fail(kCatalogueUnreachable));
  ::unsetenv("ZELVO_SOUND_CATALOGUE_ORIGIN");
}

// The page polls the snapshot every few hundred milliseconds: a poller that
// holds the current revision of a radio that has not moved is answered on the
// spot, without a task; anything that may have moved goes to the task.
TEST(DispatcherSnapshotPoll, AnUnchangedPollIsAnsweredBeforeDispatchReturns) {
  testing::HeadlessShell shell;
  // Built here and not through manage_service, since this radio needs an adapter and the test
  // keeps the pointer to change the service's state behind the radio's back later on.
  auto service = std::make_shared<device_service::DeviceService>(device_service::DeviceService::create(
      std::make_shared<platform::ble::SimCentral>(platform::ble::SimCentral::Options{.has_adapter = true, .timing = {}}),
      std::nullopt));
  shell.state().manage(service);
  // Polls once as a page holding the given revision, and returns whether the answer came on the
  // calling thread before dispatch returned, together with the answer itself. A failed answer is
  // recorded and replaced by null.
  auto poll_since = [&](std::uint64_t held) {
    auto call = dispatch_call(shell, "get_ble_scan_snapshot", Json{{"sinceRevision", held}});
    EXPECT_TRUE(call.handled);
    EXPECT_EQ(call.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto outcome = call.outcome.get();
    // A task may end before dispatch returns: what tells is the thread that answered.
    const bool at_once = call.answered_before_return && !outcome.on_worker && outcome.thread == std::this_thread::get_id();
    EXPECT_TRUE(outcome.answer) << outcome.answer.error();
    return std::pair{at_once, outcome.answer ? *outcome.answer : Json()};
  };

  auto [first_at_once, first] = poll_since(0);
  EXPECT_FALSE(first_at_once) << "a poller holding nothing is answered by the task";
  std::uint64_t held = first["revision"];
  // The task's polls settle the state; from then on the answer comes at once.
  bool settled = false;
  // The number of polls needed is not fixed, so up to five are made, each with the revision the
  // previous answer gave. Both conditions must hold in the same poll: "unchanged" alone does not
  // show that no task was involved.
  for (int i = 0; i < 5 && !settled; ++i) {
    auto [at_once, answer] = poll_since(held);
    if (answer.contains("unchanged") && at_once) settled = true;
    held = answer["revision"];
  }
  // Fatal, since the comparisons below mean something only once the state has stopped moving.
  ASSERT_TRUE(settled);
  auto [again_at_once, again] = poll_since(held);
  EXPECT_TRUE(again_at_once);
  // The whole object is compared, so an unchanged answer carries the revision and the flag and
  // nothing of the snapshot.
  EXPECT_EQ(again, (Json{{"revision", held}, {"unchanged", true}}));

  // A state change the radio never saw: the holder of the old revision is
  // answered the new snapshot, by the task.
  ASSERT_TRUE(service->with_ble_state([](device_service::BleServiceState& s) { s.pin_required_device_ids.insert("A"); }));
  auto [changed_at_once, changed] = poll_since(held);
  EXPECT_FALSE(changed_at_once);
  EXPECT_FALSE(changed.contains("unchanged"));
  // The revision must grow and not merely differ. held keeps its old value here, so the next poll
  // repeats the outdated revision.
  EXPECT_GT(changed["revision"].get<std::uint64_t>(), held);
  // Another revision than the current one is never answered "unchanged".
  auto [other_at_once, other] = poll_since(held);
  EXPECT_FALSE(other_at_once);
  EXPECT_FALSE(other.contains("unchanged"));
}

}  // namespace
}  // namespace zelvo::lib::test
