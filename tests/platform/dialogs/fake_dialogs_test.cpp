#include "platform/dialogs/fake_dialogs.hpp"

#include "file_choice_text.hpp"
#include "platform/runtime/runtime_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo::platform::dialogs {
namespace {

using runtime::testing::run;
using runtime::testing::RuntimeTest;
using Path = std::filesystem::path;
using testing::describe;

class FakeDialogsTest : public RuntimeTest {
 protected:
  // Runs the dialog coroutine to its end on the fixture's runtime, so tests can read the answer as
  // a plain value.
  FileChoice open(std::string title = "Open") { return run(rt, fake.open_file({.title = std::move(title)})); }
  FileChoice save(std::string name = "show.zvs") {
    return run(rt, fake.save_file({.title = "Save", .default_name = std::move(name)}));
  }

  // gtest builds a new fixture for each test, so answers and recorded requests do not carry over.
  FakeDialogs fake;
};

TEST_F(FakeDialogsTest, AnswersInScriptOrderAcrossOpenAndSave) {
  fake.answer_path("/music/a.mp3");
  fake.answer_cancel();
  fake.answer_error("no display");
  fake.answer_path("/shows/b.zvs");
  EXPECT_EQ(fake.pending_answers(), 4u);

  EXPECT_EQ(describe(open()), testing::path("/music/a.mp3"));
  EXPECT_EQ(describe(save()), testing::cancelled());
  EXPECT_EQ(describe(open()), testing::failure("no display"));
  EXPECT_EQ(describe(save()), testing::path("/shows/b.zvs"));
  EXPECT_EQ(fake.pending_answers(), 0u);
}

TEST_F(FakeDialogsTest, AnUnscriptedDialogFailsInsteadOfCancelling) {
  EXPECT_EQ(describe(open()), testing::failure(std::string(FakeDialogs::kUnscripted)));
  // The call is still recorded, so the test can see what was asked.
  EXPECT_EQ(fake.open_requests().size(), 1u);
}

TEST_F(FakeDialogsTest, RecordsEachRequestAsGiven) {
  // One answer per dialog below. The results are ignored, as only the recorded requests matter
  // here.
  fake.answer_cancel();
  fake.answer_cancel();
  fake.answer_cancel();
  const std::vector<FileFilter> audio = {{"Audio", {"mp3", "wav"}}, {"All files", {"*"}}};
  run(rt, fake.open_file({.title = "Choose a sound", .filters = audio}));
  run(rt, fake.save_file({.title = "Export show",
                          .filters = {{"Show", {"zvs"}}},
                          .default_name = "Gala.zvs",
                          .folder = "/home/me"}));
  run(rt, fake.save_file({.title = "Save log", .default_name = "log.txt"}));

  // Whole requests are compared, so fields left out of the call must be recorded as empty, and an
  // omitted folder as nullopt.
  EXPECT_THAT(fake.open_requests(), ::testing::ElementsAre(OpenFileRequest{"Choose a sound", audio}));
  EXPECT_THAT(fake.save_requests(),
              ::testing::ElementsAre(
                  SaveFileRequest{"Export show", {{"Show", {"zvs"}}}, "Gala.zvs", Path("/home/me")},
                  SaveFileRequest{"Save log", {}, "log.txt", std::nullopt}));
}

}  // namespace
}  // namespace zelvo::platform::dialogs
