/*
 * Runs the start-up hook against a headless shell and checks what it leaves behind: a
 * DeviceService in the shell's state, the enrollment store's path, and an installed menu with an
 * update item. A test prepares the shell first, with its data directory, default menu or a
 * failure, because setup reads these while it runs. Later steps then act on the same shell, by
 * clicking menu items or shutting it down. The store's path lives outside the shell and carries
 * over from one test to the next, so a test that depends on it sets it first.
 */
#include "lib/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "devsim/lan_controller.hpp"
#include "device_service/device_service.hpp"
#include "enrollment_store/enrollment_store.hpp"
#include "lan_client/live_output.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/headless_shell.hpp"

namespace {

using zelvo::device_service::DeviceService;
using zelvo::platform::shell::Menu;
using zelvo::platform::shell::MenuItem;
using zelvo::testing::HeadlessShell;
namespace lib = zelvo::lib;

MenuItem predefined(std::string id) {
  return MenuItem{.kind = MenuItem::Kind::predefined, .id = std::move(id), .text = {}, .enabled = true,
                  .accelerator = std::nullopt, .children = {}};
}

MenuItem submenu(std::string text, std::vector<MenuItem> children) {
  return MenuItem{.kind = MenuItem::Kind::submenu, .id = {}, .text = std::move(text), .enabled = true,
                  .accelerator = std::nullopt, .children = std::move(children)};
}

TEST(Setup, WiresPathsServiceHandleAndMenu) {
  HeadlessShell shell;
  // Both file paths checked below are derived from this directory, so it has to be set before
  // setup runs.
  shell.set_app_data_dir(std::filesystem::path("/data/com.zelvo.controlcenter"));
  ASSERT_TRUE(lib::setup(shell));

  auto service = shell.state().get<DeviceService>();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->persistence_path(), std::filesystem::path("/data/com.zelvo.controlcenter/managed-ble-devices.json"));
  EXPECT_EQ(service->app_handle(), shell.handle());
  EXPECT_EQ(zelvo::enrollment_store::configured_path(),
            std::filesystem::path("/data/com.zelvo.controlcenter/ble-enrollment-keys.json"));

  auto menu = shell.installed_menu();
  ASSERT_TRUE(menu);
  // The update item is put right after the first entry of the leading submenu, which places it
  // between "about" and "quit".
  const auto& app_menu = menu->front().children;
  ASSERT_EQ(app_menu.size(), 3u);
  EXPECT_EQ(app_menu[0].id, "about");
  EXPECT_EQ(app_menu[1].id, "check_for_updates");
  // The three bytes are the UTF-8 form of the ellipsis character, not three dots.
  EXPECT_EQ(app_menu[1].text, "Check for Updates\xE2\x80\xA6");
  EXPECT_EQ(app_menu[1].kind, MenuItem::Kind::item);
  EXPECT_TRUE(app_menu[1].enabled);
  EXPECT_FALSE(app_menu[1].accelerator);
  EXPECT_EQ(app_menu[2].id, "quit");
}

// Quit with an output held over the LAN: the shell's shutdown, which runs
// while the runtime still does, sends its "off" and waits until it has gone.
TEST(Setup, AHeldLanOutputGoesOffAtShutdown) {
  using namespace std::chrono_literals;
  HeadlessShell shell;
  ASSERT_TRUE(lib::setup(shell));
  zelvo::lan_client::Key key{};
  key.fill(0x4c);
  // The simulated controller gets the same key that is passed below in base64; with different keys
  // it could not accept the command.
  zelvo::devsim::LanController device(shell.runtime().executor(), zelvo::devsim::LanControllerOptions{.key = key});
  ASSERT_TRUE(device.start());
  zelvo::lan_client::Limits limits;
  // A heartbeat would send further datagrams and upset the exact count of two below.
  limits.heartbeat_period = 10s;  // no heartbeat tick comes before the end
  auto held = shell.runtime().spawn_future(zelvo::lan_client::lan_live_output(
      "127.0.0.1", device.udp_port(), zelvo::platform::encoding::base64_encode(key), "output2", true, limits));
  ASSERT_TRUE(held.get());
  // The call ends when its datagram has left, not when the controller has read
  // it: on a busy machine the "on" may still be in flight here.
  const auto within_5s = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Asks once more after the loop, so a condition that became true during the last sleep still
    // counts.
    return done();
  };
  ASSERT_TRUE(within_5s([&] { return device.outputs_on() == std::set<std::size_t>{2}; }));

  EXPECT_GE(shell.shut_down(), 1u);
  // Waits for the "off" to be read, as it may still be in flight when the shutdown returns. The
  // exact count follows separately, so an additional datagram is noticed.
  ASSERT_TRUE(within_5s([&] { return device.datagrams().size() >= 2; }));
  const auto datagrams = device.datagrams();
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_TRUE(datagrams[0].on);
  EXPECT_FALSE(datagrams[1].on);
  EXPECT_TRUE(device.outputs_on().empty());
  device.stop();
}

TEST(Setup, StartsWithoutPersistenceWhenTheDataDirectoryIsUnresolvable) {
  // Gives the store a known path, so that the last check can tell an untouched path from one that
  // setup replaced or cleared.
  zelvo::enrollment_store::init_path("/previous/ble-enrollment-keys.json");
  HeadlessShell shell;
  shell.set_app_data_dir(zelvo::fail("no home directory"));
  // An unresolvable directory does not fail the hook: the service is still registered, just
  // without a file to persist to.
  ASSERT_TRUE(lib::setup(shell));
  auto service = shell.state().get<DeviceService>();
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->persistence_path());
  // The store keeps no new path: the one set before stays untouched.
  EXPECT_EQ(zelvo::enrollment_store::configured_path(), std::filesystem::path("/previous/ble-enrollment-keys.json"));
}

// Reading the default menu and installing the finished one can each fail. Either error ends setup
// and is passed on with its text unchanged. Each block has its own shell, so the two failures
// cannot mix.
TEST(Setup, MenuFailuresFailTheHook) {
  {
    HeadlessShell shell;
    shell.set_default_menu(zelvo::fail("no default menu"));
    auto result = lib::setup(shell);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no default menu");
  }
  {
    HeadlessShell shell;
    shell.fail_set_app_menu("menu bar refused");
    auto result = lib::setup(shell);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "menu bar refused");
  }
}

TEST(AppMenu, UpdateItemOnlyIntoALeadingSubmenu) {
  struct Case {
    const char* what;
    Menu menu;
    bool expect_item;
    std::size_t position;
  };
  // The item goes after the first entry, or to position 0 if the submenu is empty. Without a
  // leading submenu it is left out, even when a submenu follows later, as "Edit" does in the
  // second case.
  const std::vector<Case> cases = {
      {"empty menu", {}, false, 0},
      {"first item is not a submenu", {predefined("quit"), submenu("Edit", {predefined("copy")})}, false, 0},
      {"one-entry submenu", {submenu("App", {predefined("about")})}, true, 1},
      {"empty submenu", {submenu("App", {})}, true, 0},
  };
  for (const auto& c : cases) {
    const Menu out = lib::with_update_item(c.menu);
    bool found = false;
    // Searches the children of all top-level entries, so an item placed in the wrong submenu is
    // found and fails the check on the top index.
    for (std::size_t top = 0; top < out.size(); ++top) {
      for (std::size_t i = 0; i < out[top].children.size(); ++i) {
        if (out[top].children[i].id == "check_for_updates") {
          found = true;
          EXPECT_EQ(top, 0u) << c.what;
          EXPECT_EQ(i, c.position) << c.what;
        }
      }
    }
    EXPECT_EQ(found, c.expect_item) << c.what;
    if (!c.expect_item) {
      // The search above looks just at children; an item added at the top level would show up as a
      // larger menu here.
      EXPECT_EQ(out.size(), c.menu.size()) << c.what;
    }
  }
}

TEST(AppMenu, StartUpContinuesWhenTheMenuHasNoLeadingSubmenu) {
  HeadlessShell shell;
  // A menu without a leading submenu is not an error: setup succeeds and installs it with its
  // single entry.
  shell.set_default_menu(Menu{predefined("quit")});
  ASSERT_TRUE(lib::setup(shell));
  ASSERT_TRUE(shell.installed_menu());
  EXPECT_EQ(shell.installed_menu()->size(), 1u);
}

TEST(AppMenu, OnlyTheUpdateItemEmitsOneNullEvent) {
  HeadlessShell shell;
  ASSERT_TRUE(lib::setup(shell));
  ASSERT_TRUE(shell.click("about"));
  ASSERT_TRUE(shell.click("quit"));
  // A click on an unknown id is accepted as well, and like the predefined items it emits nothing.
  ASSERT_TRUE(shell.click("something_else"));
  EXPECT_TRUE(shell.events().empty());

  ASSERT_TRUE(shell.click("check_for_updates"));
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "menu://check-for-updates");
  EXPECT_TRUE(events[0].payload.is_null());

  // A failing emit is ignored by the handler.
  shell.fail_emit("window gone");
  // The click still reports success, so a failed emit does not reach the shell as an error.
  EXPECT_TRUE(shell.click("check_for_updates"));
}

}  // namespace
