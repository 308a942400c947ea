/*
 * Sends page messages through run_shell_command and compares the answers, including the exact
 * error texts. A fixture holds the context with its permissions, a fake set of actions that
 * records what reached it, and the latest answer. A command first has to pass the permission
 * table, apart from the shell's own ones such as credentials, settings and close; then its
 * arguments are checked, and only then does an action run. Most tests therefore check both the
 * answer and the record of the fake, to show that a refused command had no effect.
 */
#include "platform/shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/credentials/memory_credentials.hpp"
#include "platform/credentials/page_credentials.hpp"
#include <string>
#include <vector>

namespace zelvo::platform::shell {
namespace {

// Stands in for the desktop side: calls are counted or stored and nothing is really opened, ended
// or restarted.
class FakeActions : public ShellActions {
 public:
  // Set by the test to see what was already answered when an action ran.
  const std::optional<Result<Json>>* outcome = nullptr;

  void open_url(std::string url, Responder responder) override {
    opened.push_back(std::move(url));
    responder.resolve(nullptr);
  }
  void exit(int code) override {
    exits.push_back(code);
    // The fixture's responder fills the outcome, so this is true only if the page had its answer
    // by the time exit was called.
    answered_before_exit = outcome != nullptr && outcome->has_value();
  }
  void restart() override { ++restarts; }
  void credentials(std::string command, Json args, Responder responder) override {
    // Runs the real credential call on a store in memory, so its rules for names and arguments are
    // tested along with the dispatch.
    responder.answer(page_credential_call(store, command, args));
  }
  SelfUpdater* updater() override { return self_updater; }
  void hide_tooltip() override { ++tooltips_hidden; }
  // Accepts whatever it is given; whether the word is a valid answer is for the close gate to
  // decide, not for these tests.
  Status answer_close(std::string_view answer) override {
    close_answers.emplace_back(answer);
    return {};
  }

  credentials::MemoryCredentials store;
  std::vector<std::string> close_answers;
  std::vector<std::string> opened;
  std::vector<int> exits;
  int restarts = 0;
  int tooltips_hidden = 0;
  bool answered_before_exit = false;
  // Null stands for a build without an updater; a test that needs one points this at its own
  // object, which must outlive the calls.
  SelfUpdater* self_updater = nullptr;
};

struct ShellCommandsTest : ::testing::Test {
  ShellCommandsTest() {
    context.version = "0.1.25";
    // "updater:download_and_install" is left out so that its refusal can be tested.
    // "window:set_title" is listed although the shell does not offer it, which separates "not
    // available" from "not allowed".
    context.permissions.allowed_shell_commands = {"app:version",  "event:listen",    "event:unlisten",
                                                  "opener:open_url", "process:exit", "process:restart",
                                                  "updater:check", "window:set_title"};
    context.permissions.opener_url_patterns = {"mailto:*", "https://*"};
    actions.outcome = &outcome;
  }

  // Clears the previous answer first, so that a command which never answers cannot pass on the
  // strength of an old one. The answer must arrive before run_shell_command returns, because
  // nothing here waits or runs a loop.
  Result<Json> run(std::string module, std::string command, Json args = Json::object()) {
    outcome.reset();
    run_shell_command(context, actions, ShellMessage{std::move(module), std::move(command), std::move(args)},
                      Responder([this](Result<Json> r) { outcome = std::move(r); }));
    EXPECT_TRUE(outcome.has_value()) << "no answer";
    // Falls back to a failure, so that a missing answer fails the test without reading an empty
    // optional.
    return outcome.value_or(fail("no answer"));
  }

  AppContext context;
  FakeActions actions;
  std::optional<Result<Json>> outcome;
};

// Answers check with a marker and installation with null, counting the calls.
class FakeUpdater : public SelfUpdater {
 public:
  void check(Responder responder) override {
    ++checks;
    responder.resolve(Json{{"version", "0.1.26"}});
  }
  void download_and_install(Responder responder) override {
    ++installs;
    responder.resolve(nullptr);
  }
  std::optional<std::filesystem::path> restart_program() const override { return std::nullopt; }
  int checks = 0;
  int installs = 0;
};

TEST_F(ShellCommandsTest, TheUpdaterCommandsReachTheUpdaterOnceThePermissionTableAllowsThem) {
  FakeUpdater updater;
  actions.self_updater = &updater;
  EXPECT_EQ(run("updater", "check"), Result<Json>(Json{{"version", "0.1.26"}}));
  // Refused although an updater is present. The count of one installation at the end shows that
  // this call did not reach it.
  EXPECT_EQ(run("updater", "download_and_install"),
            Result<Json>(fail("shell command updater.download_and_install is not allowed")));
  context.permissions.allowed_shell_commands.push_back("updater:download_and_install");
  EXPECT_EQ(run("updater", "download_and_install"), Result<Json>(Json(nullptr)));
  EXPECT_EQ(updater.checks, 1);
  EXPECT_EQ(updater.installs, 1);
}

TEST_F(ShellCommandsTest, AnswersWithTheTextsThePageReliesOn) {
  struct Case {
    const char* module;
    const char* command;
    Json args;
    Result<Json> expected;
  };
  // Which error a row gets shows how far the command came. "set_size" is not in the table and
  // stops there; "set_title" is in the table but has nothing behind it. "updater.check" is
  // permitted as well and fails only because this fixture has no updater.
  const Case cases[] = {
      {"app", "version", Json::object(), Json("0.1.25")},
      {"window", "set_size", {{"width", 1}}, fail("shell command window.set_size is not allowed")},
      {"updater", "check", Json::object(), fail("updater is not available in this build")},
      {"updater", "download_and_install", Json::object(),
       fail("shell command updater.download_and_install is not allowed")},
      {"credentials", "list", Json::object(), fail("credentials.list is not available in this build")},
      {"window", "set_title", Json::object(), fail("window.set_title is not available in this build")},
      {"event", "listen", {{"event", "menu://check-for-updates"}}, Json(nullptr)},
      {"event", "unlisten", {{"event", "menu://check-for-updates"}, {"id", 3}}, Json(nullptr)},
      {"event", "listen", Json::object(), fail("event.listen needs a non-empty string \"event\"")},
      // The page's own settings are the shell's: no permission entry needed, nothing to write.
      {"settings", "read", Json::object(), Json({{"signInOrigin", "http://127.0.0.1:8123"}})},
      {"settings", "write", Json::object(), fail("settings.write is not available in this build")},
  };
  // Has to be set before the loop, since the settings row expects exactly this object back.
  context.page_settings = {{"signInOrigin", "http://127.0.0.1:8123"}};
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.module, c.command, c.args), c.expected) << c.module << "." << c.command;
  }
  EXPECT_TRUE(actions.opened.empty());
  EXPECT_TRUE(actions.exits.empty());
}

TEST_F(ShellCommandsTest, CredentialsReachOnlyThePagesOwnEntries) {
  // A name with nothing stored under it reads as null, not as an error, both before the store and
  // after the delete.
  EXPECT_EQ(run("credentials", "read", {{"name", "cloud-session"}}), Json(nullptr));
  EXPECT_EQ(run("credentials", "store", {{"name", "cloud-session"}, {"secret", "{\"t\":1}"}}), Json(nullptr));
  EXPECT_EQ(run("credentials", "read", {{"name", "cloud-session"}}), Json("{\"t\":1}"));
  // Looks into the store directly, to show that the entry lies under the page's own service name.
  EXPECT_EQ(actions.store.peek(credentials::kPageService, "cloud-session"), std::optional<std::string>("{\"t\":1}"));
  EXPECT_EQ(run("credentials", "delete", {{"name", "cloud-session"}}), Json(nullptr));
  EXPECT_EQ(run("credentials", "read", {{"name", "cloud-session"}}), Json(nullptr));

  // The name is a proper string here and is still refused, because the page may not use just any
  // name.
  EXPECT_EQ(run("credentials", "read", {{"name", "k"}}),
            Result<Json>(fail(std::string(credentials::kPageNameRefused))));
  EXPECT_EQ(run("credentials", "store", {{"name", "cloud-session"}}),
            Result<Json>(fail("credentials: `secret` must be a string")));
  EXPECT_EQ(run("credentials", "delete", {{"name", 3}}), Result<Json>(fail("credentials: `name` must be a string")));
}

TEST_F(ShellCommandsTest, OpenerHandsOnlyPermittedUrlsToTheDesktop) {
  EXPECT_EQ(run("opener", "open_url", {{"url", "https://example.com"}}), Json(nullptr));
  EXPECT_EQ(run("opener", "open_url", {{"url", "file:///etc/passwd"}}),
            Result<Json>(fail("the opener does not allow file:///etc/passwd")));
  // A URL of the wrong type gets the same error as a missing one would, before any pattern is
  // tried.
  EXPECT_EQ(run("opener", "open_url", {{"url", 5}}),
            Result<Json>(fail("opener.open_url needs a non-empty string \"url\"")));
  EXPECT_EQ(actions.opened, std::vector<std::string>{"https://example.com"});

  // The permission table comes before the URL patterns.
  context.permissions.allowed_shell_commands.clear();
  EXPECT_EQ(run("opener", "open_url", {{"url", "https://example.com"}}),
            Result<Json>(fail("shell command opener.open_url is not allowed")));
  // Still the one URL from the beginning: the same address that passed before no longer reaches
  // the desktop.
  EXPECT_EQ(actions.opened.size(), 1u);
}

TEST_F(ShellCommandsTest, ProcessCommandsAnswerBeforeTheyAct) {
  EXPECT_EQ(run("process", "exit", {{"code", 3}}), Json(nullptr));
  EXPECT_TRUE(actions.answered_before_exit);
  // Without a "code" the exit code is 0, which is the second entry in the list of exits below.
  EXPECT_EQ(run("process", "exit"), Json(nullptr));
  // A string, a fraction and 2^40, which is an integer but does not fit a 32-bit int. Cut down to
  // 32 bits it would become 0 and look like a normal exit, so the range has to be checked before
  // the conversion.
  for (const Json& bad : {Json("3"), Json(1.5), Json(int64_t{1} << 40)}) {
    EXPECT_EQ(run("process", "exit", {{"code", bad}}), Result<Json>(fail("process.exit needs an integer \"code\"")))
        << bad;
  }
  // Two entries after five calls: the three bad codes were answered with an error and did not
  // reach exit.
  EXPECT_EQ(actions.exits, (std::vector<int>{3, 0}));

  EXPECT_EQ(run("process", "restart"), Json(nullptr));
  EXPECT_EQ(actions.restarts, 1);
}

TEST_F(ShellCommandsTest, HidingTheTooltipNeedsThePermissionTable) {
  EXPECT_EQ(run("webview", "hide_tooltip"), Result<Json>(fail("shell command webview.hide_tooltip is not allowed")));
  EXPECT_EQ(actions.tooltips_hidden, 0);
  context.permissions.allowed_shell_commands.push_back("webview:hide_tooltip");
  EXPECT_EQ(run("webview", "hide_tooltip"), Json(nullptr));
  // Arguments that the command does not use are no reason to refuse it.
  EXPECT_EQ(run("webview", "hide_tooltip", {{"ignored", 1}}), Json(nullptr));
  EXPECT_EQ(actions.tooltips_hidden, 2);
  // Its neighbours in the table are still not this shell's.
  context.permissions.allowed_shell_commands.push_back("webview:webview_size");
  // A table entry only permits a command; it does not make the shell offer it.
  EXPECT_EQ(run("webview", "webview_size"), Result<Json>(fail("webview.webview_size is not available in this build")));
}

// The answer to a close request is the shell's own: no window permission of the
// table opens it, and none is needed.
TEST_F(ShellCommandsTest, TheCloseAnswerNeedsNoPermissionAndAnAnswer) {
  EXPECT_EQ(run("close", "answer", {{"answer", "asking"}}), Json(nullptr));
  // The missing word is caught before the action runs, so the recorded answers hold "asking"
  // alone.
  EXPECT_EQ(run("close", "answer"), Result<Json>(fail("close.answer needs a non-empty string \"answer\"")));
  EXPECT_EQ(run("close", "now"), Result<Json>(fail("close.now is not available in this build")));
  EXPECT_EQ(actions.close_answers, (std::vector<std::string>{"asking"}));
  // The similarly named window command takes the ordinary way through the table, where it has no
  // entry.
  EXPECT_EQ(run("window", "close"), Result<Json>(fail("shell command window.close is not allowed")));
}

TEST(ShellTexts, UnknownApplicationCommand) {
  EXPECT_EQ(command_not_found("NoSuchCommand"), "Command NoSuchCommand not found");
}

}  // namespace
}  // namespace zelvo::platform::shell
