/*
 * Drives the scripted dialogs from a file of prepared answers, taken line by line in the order the
 * dialogs are asked, with open and save dialogs sharing one sequence. The tests write the script,
 * run a dialog to its end on the fixture's runtime and compare the outcome as text.
 */
#include "platform/dialogs/scripted_dialogs.hpp"

#include "file_choice_text.hpp"
#include "platform/runtime/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace zelvo::platform::dialogs {
namespace {

using runtime::testing::run;
using runtime::testing::RuntimeTest;
using testing::describe;

class ScriptedDialogsTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("scripted-dialogs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    script = dir / "answers.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void append(const std::string& text) {
    std::ofstream out(script, std::ios::app);
    out << text;
  }

  std::filesystem::path dir;
  std::filesystem::path script;
};

TEST_F(ScriptedDialogsTest, EachDialogTakesTheNextLineAndAnEmptyLineDismisses) {
  // The second line holds only a carriage return and still counts as empty.
  append("/shows/a.zvs\n\r\n/shows/b.zvs\r\n");
  ScriptedDialogs dialogs(script);
  EXPECT_EQ(describe(run(rt, dialogs.save_file({.default_name = "show.zvs"}))), testing::path("/shows/a.zvs"));
  EXPECT_EQ(describe(run(rt, dialogs.open_file({}))), testing::cancelled());
  EXPECT_EQ(describe(run(rt, dialogs.open_file({}))), testing::path("/shows/b.zvs"));
}

TEST_F(ScriptedDialogsTest, AnswersAppendedLaterAreTakenAndNoneLeftIsAFailure) {
  append("/first.zvs\n");
  ScriptedDialogs dialogs(script);
  EXPECT_EQ(describe(run(rt, dialogs.open_file({}))), testing::path("/first.zvs"));
  // Running out is a failure, not a dismissal, and the object stays usable: it finds the line
  // appended next.
  EXPECT_EQ(describe(run(rt, dialogs.open_file({}))), testing::failure(std::string(ScriptedDialogs::kNoAnswerLeft)));
  append("/second.zvs");  // a last line without its line break counts too
  EXPECT_EQ(describe(run(rt, dialogs.save_file({}))), testing::path("/second.zvs"));
}

TEST_F(ScriptedDialogsTest, AMissingScriptFailsEveryDialog) {
  // Construction succeeds without a script; the dialog call is what reports it.
  ScriptedDialogs dialogs(dir / "nowhere.txt");
  EXPECT_EQ(describe(run(rt, dialogs.open_file({}))),
            testing::failure("could not read the dialog script " + (dir / "nowhere.txt").string()));
}

}  // namespace
}  // namespace zelvo::platform::dialogs
