#include "lib/startup.hpp"

#include "device_service/device_service.hpp"
#include "enrollment_store/enrollment_store.hpp"
#include "lan_client/counter_marks.hpp"
#include "lan_client/live_output.hpp"
#include "lan_client/status_listener.hpp"
#include "lib/ble_backend.hpp"
#include "lib/file_bodies.hpp"
#include "lib/settings.hpp"
#include "platform/dialogs/gtk_dialogs.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"

namespace zelvo::lib {

namespace shell = platform::shell;

Status setup(shell::App& app) { return setup_with(app, central_from_settings(), device_service::Limits{}); }

Status setup_with(shell::App& app, std::shared_ptr<platform::ble::Central> central,
                  const device_service::Limits& limits) {
  std::optional<std::filesystem::path> persistence_path;
  if (auto dir = app.handle()->app_data_dir()) persistence_path = *dir / kManagedDevicesFile;
  if (auto dir = app.handle()->app_data_dir()) enrollment_store::init_path(*dir / kEnrollmentKeysFile);
  // Created only when a frame is first sealed.
  if (auto dir = app.handle()->app_data_dir()) lan_client::use_counter_marks(*dir / kLanCounterMarksDir);
  if (auto dir = app.handle()->app_data_dir()) {
    lan_client::process_status_listener().keep_counters_in(*dir / kLanStatusCountersDir);
  }

  app.state().manage(std::make_shared<device_service::DeviceService>(
      device_service::DeviceService::create(std::move(central), std::move(persistence_path), limits)));
  app.state().get<device_service::DeviceService>()->set_app_handle(app.handle());
  if (auto script = settings::dialog_script_file()) {
    set_file_dialogs(std::make_shared<platform::dialogs::ScriptedDialogs>(std::move(*script)));
  } else {
    set_file_dialogs(std::make_shared<platform::dialogs::GtkDialogs>(
        [handle = app.handle()](std::function<void()> job) { handle->run_on_main(std::move(job)); }));
  }

  // Outputs held for a page are let go with it: a reloaded page knows nothing
  // of them, and they would stay on until the application quits.
  app.on_page_ended([](shell::PageId page) { lan_client::process_heartbeats().release_pages(page.view, page.generation); });
  // Nothing switches a held output off once the process has ended: each goes
  // off now, and the process waits (briefly) until the offs have gone out.
  app.on_shutdown([] {
    auto& heartbeats = lan_client::process_heartbeats();
    heartbeats.release_all();
    (void)heartbeats.settle(kLanOffsAtQuit);
    // A restart replaces the process without running its destructors: the
    // status counters still waiting to be written are written now.
    lan_client::process_status_listener().flush_kept_counters();
  });

  return install_app_menu(app);
}

shell::Menu with_update_item(shell::Menu menu) {
  if (menu.empty() || menu.front().kind != shell::MenuItem::Kind::submenu) return menu;
  auto& entries = menu.front().children;
  shell::MenuItem item{
      .kind = shell::MenuItem::Kind::item,
      .id = std::string(kCheckForUpdatesId),
      .text = std::string(kCheckForUpdatesText),
      .enabled = true,
      .accelerator = std::nullopt,
      .children = {},
  };
  entries.insert(entries.begin() + std::min<std::size_t>(1, entries.size()), std::move(item));
  return menu;
}

Status install_app_menu(shell::App& app) {
  auto menu = app.default_menu();
  if (!menu) return fail(menu.error());
  if (auto installed = app.set_app_menu(with_update_item(std::move(*menu))); !installed) {
    return fail(installed.error());
  }
  app.on_menu_event(&on_menu_event);
  return {};
}

void on_menu_event(shell::AppHandle& app, std::string_view item_id) {
  if (item_id != kCheckForUpdatesId) return;
  (void)app.emit(kCheckForUpdatesEvent, nullptr);
}

}  // namespace zelvo::lib
