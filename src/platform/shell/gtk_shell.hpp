#pragma once

// The Linux window shell: GTK 3 on the main thread, one WebKitGTK view showing the
// embedded page, the command bridge, the menu bar. No GTK type appears here, so
// the start-up code includes it without the toolkit's headers.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace zelvo::platform::shell {

struct GtkShellOptions {
  // Started by WebKitWebDriver for an end-to-end test (--automation): the web
  // context accepts an automation session and hands it the main view. Never set
  // otherwise: it lets any local process drive the application.
  bool automation = false;
  // Where the opener appends each URL instead of handing it to the desktop
  // (tests); absent: URLs open in the desktop's browser.
  std::optional<std::string> opener_record;
  // Variables the browser the opener launches does not inherit (secrets, and
  // whatever came from a settings file rather than the user's session).
  std::vector<std::string> withheld_from_launched;
};

// Reads the shell's own arguments (--automation); others are left alone.
GtkShellOptions shell_options_from_args(int argc, const char* const* argv);

// Why run_gtk could not run the application. The caller decides what to print.
struct RunFailure {
  enum class Stage {
    display,  // GTK could not open a display
    setup,    // builder.setup failed; message is its error, unchanged
  };
  Stage stage;
  std::string message;
};

// Runs the application on the calling thread, which becomes the main (UI)
// thread, and returns its exit code once the window is gone (0), Quit was chosen
// (0) or the page called process.exit (its code). Order: the runtime starts, the
// window and web view are built, builder.setup runs once on this thread, then the
// page loads, so no command arrives before setup has finished. When the page
// asked for process.restart the process re-executes itself with the same
// arguments instead of returning (unless that fails: then 1 is returned).
std::expected<int, RunFailure> run_gtk(Builder builder, AppContext context, GtkShellOptions options);

}  // namespace zelvo::platform::shell
