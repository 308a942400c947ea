#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_context.hpp"
#include "lib/cloud/sound_generation.hpp"
#include "lib/dispatcher.hpp"
#include "lib/settings.hpp"
#include "lib/startup.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace zelvo::lib {
namespace {

namespace shell = platform::shell;

constexpr int kFatalExit = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<shell::AppContext> context;
  std::string failure;
};

void* produce_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = application_context();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// The context is produced on a thread of its own with a generous stack, joined
// before the event loop starts.
std::optional<shell::AppContext> context_on_large_stack(int& exit_status) {
  pthread_attr_t attr;
  pthread_t thread;
  ContextJob job;
  bool created = pthread_attr_init(&attr) == 0;
  created = created && pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
            pthread_create(&thread, &attr, &produce_context, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    exit_status = kFatalExit;
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to create the generated application context: %s\n", job.failure.c_str());
    exit_status = kFatalExit;
    return std::nullopt;
  }
  return std::move(job.context);
}

// The self-updater, configured by the application context and the settings.
std::shared_ptr<shell::SelfUpdater> make_updater(shell::App& app, const shell::AppContext& context) {
  updater::UpdaterOptions options;
  options.endpoints = context.updater.endpoints;
  options.public_key = context.updater.public_key;
  options.current_version = context.version;
  if (auto ca = settings::update_ca_file()) options.extra_ca_file = ca->string();
  if (auto key_file = settings::update_public_key_file()) {
    std::ifstream in(*key_file);
    std::stringstream text;
    text << in.rdbuf();
    // An unreadable file leaves no key at all, so nothing installs.
    options.public_key = in ? platform::encoding::base64_encode(as_bytes(text.str())) : std::string();
  }
  std::error_code ec;
  options.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return updater::make_self_updater(std::move(options), app.handle(), app.runtime());
}

// What the browser the opener launches must not inherit: every setting a .env
// file may hold (whether it came from one now or, after a restart, from the
// environment the earlier run passed on), the sound service's key among them.
std::vector<std::string> withheld_from_browser() {
  std::vector<std::string> names(settings::kUserSettings.begin(), settings::kUserSettings.end());
  static_assert(std::ranges::find(settings::kUserSettings, cloud::kSoundApiKeyVariable) != settings::kUserSettings.end());
  return names;
}

}  // namespace

int run(int argc, char** argv) {
  const auto loaded = platform::dotenv::load({.allowed = settings::kUserSettings});
  if (!loaded.refused.empty()) platform::log::err("settings", loaded.refused);
  // What an install that was cut short left beside this copy.
  {
    std::error_code ec;
    if (auto copy = updater::locate_installed_copy(std::filesystem::read_symlink("/proc/self/exe", ec))) {
      updater::remove_leftovers(*copy);
    }
  }

  shell::Builder builder;
  builder.setup = &setup;
  builder.commands = make_dispatcher();
  builder.updater = &make_updater;

  int exit_status = 0;
  auto context = context_on_large_stack(exit_status);
  if (!context) return exit_status;

  auto options = shell::shell_options_from_args(argc, argv);
  if (auto record = settings::opener_record_file()) options.opener_record = record->string();
  options.withheld_from_launched = withheld_from_browser();
  auto outcome = shell::run_gtk(std::move(builder), std::move(*context), std::move(options));
  if (!outcome) {
    std::fprintf(stderr, "error while running %.*s: %s\n", static_cast<int>(kProductName.size()), kProductName.data(),
                 outcome.error().message.c_str());
    return kFatalExit;
  }
  return *outcome;
}

}  // namespace zelvo::lib
