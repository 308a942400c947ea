/*
 * Exercises the headless shell from both ends: application code acts through a handle, a menu
 * handler or a runtime task, and the test reads back what the shell recorded. Each test builds its
 * own shell, so no events, menus or jobs carry over. Planted failures are checked for their exact
 * error and for leaving the recorded state unchanged.
 */
#include "support/headless_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace zelvo::testing {
namespace {

using platform::shell::Json;
using platform::shell::MenuItem;

TEST(HeadlessShell, RecordsEventsFromAnyThread) {
  HeadlessShell shell;
  auto handle = shell.handle();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([handle, t] {
      // Threads 1 and 3 emit "odd" and threads 0 and 2 emit "even", 100 events each: 400 in all,
      // 200 of them odd.
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(handle->emit(t % 2 ? "odd" : "even", Json{{"i", i}}));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(shell.wait_for_events(400, std::chrono::seconds(1)));
  EXPECT_EQ(shell.events().size(), 400u);
  EXPECT_EQ(shell.events_named("odd").size(), 200u);
  // All threads have been joined, so no further event can come and the wait has to time out; one
  // millisecond is enough.
  EXPECT_FALSE(shell.wait_for_events(401, std::chrono::milliseconds(1)));

  shell.fail_emit("window gone");
  EXPECT_EQ(handle->emit("x", nullptr), fail("window gone"));
  EXPECT_EQ(shell.events().size(), 400u);
  shell.fail_emit(std::nullopt);
  EXPECT_TRUE(handle->emit("menu://check-for-updates", nullptr));
  EXPECT_EQ(shell.events().back().payload, Json(nullptr));
}

TEST(HeadlessShell, MenuIsConfigurableRecordedAndClickable) {
  HeadlessShell shell;
  auto menu = shell.default_menu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->size(), 1u);
  EXPECT_EQ(menu->front().kind, MenuItem::Kind::submenu);
  ASSERT_EQ(menu->front().children.size(), 2u);
  EXPECT_EQ(menu->front().children[0].id, "about");
  EXPECT_EQ(menu->front().children[1].kind, MenuItem::Kind::predefined);

  shell.set_default_menu(fail("no menu bar"));
  EXPECT_EQ(shell.default_menu(), fail("no menu bar"));

  EXPECT_FALSE(shell.installed_menu());
  shell.fail_set_app_menu("menu refused");
  EXPECT_EQ(shell.set_app_menu(*menu), fail("menu refused"));
  EXPECT_FALSE(shell.installed_menu());
  shell.fail_set_app_menu(std::nullopt);
  EXPECT_TRUE(shell.set_app_menu(*menu));
  EXPECT_EQ(shell.installed_menu()->front().children.size(), 2u);
  // The refused call and the accepted one both count.
  EXPECT_EQ(shell.set_app_menu_calls(), 2u);

  EXPECT_FALSE(shell.click("check_for_updates"));
  std::vector<std::string> clicked;
  // Emitting from inside the handler takes the shell's mutex, so this would deadlock if `click`
  // held it during the call.
  shell.on_menu_event([&](platform::shell::AppHandle& app, std::string_view id) {
    clicked.emplace_back(id);
    (void)app.emit("clicked", Json(std::string(id)));
  });
  EXPECT_TRUE(shell.click("check_for_updates"));
  EXPECT_EQ(clicked, std::vector<std::string>{"check_for_updates"});
  EXPECT_EQ(shell.events_named("clicked").size(), 1u);
}

TEST(HeadlessShell, MainThreadJobsWaitForThePump) {
  HeadlessShell shell;
  std::atomic<int> ran = 0;
  std::thread::id ran_on;
  auto handle = shell.handle();
  handle->run_on_main([&] {
    ++ran;
    ran_on = std::this_thread::get_id();
    handle->run_on_main([&] { ++ran; });  // queued by a job: same pump
  });
  // Queueing alone runs nothing, even on the thread that will pump.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(shell.queued_main_jobs(), 1u);
  EXPECT_EQ(shell.pump(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  EXPECT_FALSE(shell.wait_and_pump(std::chrono::milliseconds(1)));
  // The handle and the counter are parameters, not captures: parameters are copied into the
  // coroutine's frame, while the lambda object is a temporary that is gone once this statement
  // ends.
  shell.runtime().spawn([](platform::shell::AppHandlePtr app, std::atomic<int>* count) -> asio::awaitable<void> {
    app->run_on_main([count] { ++*count; });
    co_return;
  }(handle, &ran));
  // The job is queued from a worker thread at an unknown moment, so the test waits for it; the ten
  // seconds only bound a hang.
  EXPECT_TRUE(shell.wait_and_pump(std::chrono::seconds(10)));
  EXPECT_EQ(ran, 3);
}

TEST(HeadlessShell, DirectoriesFailUntilSet) {
  HeadlessShell shell;
  auto handle = shell.handle();
  EXPECT_FALSE(handle->app_data_dir());
  EXPECT_FALSE(handle->resource_dir());
  shell.set_app_data_dir(std::filesystem::path("/tmp/zelvo-data"));
  shell.set_resource_dir(std::filesystem::path("/tmp/zelvo-resources"));
  EXPECT_EQ(handle->app_data_dir(), std::filesystem::path("/tmp/zelvo-data"));
  EXPECT_EQ(handle->resource_dir(), std::filesystem::path("/tmp/zelvo-resources"));
  // A directory can go back to failing, and a handle taken earlier sees the change because it
  // reads the shared state on each call.
  shell.set_app_data_dir(fail("no home directory"));
  EXPECT_EQ(handle->app_data_dir(), fail("no home directory"));
}

TEST(HeadlessShell, RuntimeIsStartedAndManagedStateKept) {
  HeadlessShell shell;
  auto future = shell.runtime().spawn_future([]() -> asio::awaitable<int> { co_return 7; }());
  // Checked before `get`, which would block for ever if the runtime never ran the task.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), 7);
  shell.state().manage(std::make_shared<int>(5));
  EXPECT_EQ(*shell.state().get<int>(), 5);
}

}  // namespace
}  // namespace zelvo::testing
