#pragma once

// The application's self-updater: asks the feed for a release newer than the
// running version, downloads its package over HTTPS while reporting progress,
// checks the package's signature against the compiled-in key before anything
// is unpacked, and puts it in place of the installed copy.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/result.hpp"
#include "platform/http/types.hpp"
#include "platform/shell/shell.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"

namespace zelvo::platform::runtime {
class Runtime;
}

namespace zelvo::updater {

// The page event that carries the download's progress, one of
// {"event":"Started","data":{"contentLength":<bytes or null>}},
// {"event":"Progress","data":{"chunkLength":<bytes>}}, {"event":"Finished"}.
inline constexpr std::string_view kProgressEvent = "updater://download-progress";

inline constexpr std::string_view kNothingOffered = "No update has been offered: check for updates first.";
inline constexpr std::string_view kAlreadyInstalling = "An update is already being installed.";

struct UpdaterOptions {
  // URL templates of the feed (the first is asked), from the application context.
  std::vector<std::string> endpoints;
  // Base64 of the signing key's two-line text.
  std::string public_key;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // Further authorities the HTTPS client trusts (a test feed on this machine); empty: none.
  std::string extra_ca_file;
  // The running program, whose install folder an update replaces.
  std::filesystem::path program;
  platform::http::Limits limits{};
  // False: the proxy variables of the environment are ignored (tests on 127.0.0.1).
  bool use_proxy = true;
  // Progress events are gathered to at least this many bytes each (the last may be smaller).
  std::size_t progress_step = 64 * 1024;
};

struct OfferedUpdate {
  std::string current_version;
  Release release;
};

// The offered update as the page receives it: {currentVersion, version, date, body}
// (date and body null when the feed gave none).
platform::shell::Json offered_update_json(const OfferedUpdate& update);

// The feed's release when it is newer than the running version; nothing when
// the feed has none or only an older or equal one.
asio::awaitable<Result<std::optional<OfferedUpdate>>> check_for_update(UpdaterOptions options);

// Called with each progress event's payload, in order, from any thread.
using ProgressSink = std::function<void(const platform::shell::Json& payload)>;

// The package of `update`, whole and signed by the options' key.
asio::awaitable<Result<Bytes>> fetch_verified_package(UpdaterOptions options, OfferedUpdate update, ProgressSink sink);

// The installed copy of the running program, when the user may replace it.
Result<InstalledCopy> replaceable_copy(const UpdaterOptions& options);

// The shell's updater: one check or installation at a time each, the offered
// update kept for the installation that follows it.
std::shared_ptr<platform::shell::SelfUpdater> make_self_updater(UpdaterOptions options,
                                                                platform::shell::AppHandlePtr handle,
                                                                platform::runtime::Runtime& runtime);

}  // namespace zelvo::updater
