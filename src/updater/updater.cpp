/*
 * Carries an update from the feed's answer to a replaced install folder, as coroutines on the
 * given runtime. check_for_update finds a newer release, and AppUpdater keeps it under its mutex.
 * A later download_and_install takes a copy of that offer through replaceable_copy,
 * fetch_verified_package and replace_installed_copy, so a check must have produced an offer before
 * an installation can start. During the download, ProgressGatherer turns the client's callbacks
 * into page events.
 */
#include "updater/updater.hpp"

#include <mutex>
#include <utility>

#include "platform/http/client.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "updater/signature.hpp"
#include "updater/version.hpp"

// g++ 12 matches the inlined coroutine frames' operator delete (asio's own)
// with the frame's allocation (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::updater {
namespace {

using platform::shell::Json;

// Shared by the feed query and the package download, so both use the same limits, authorities and
// proxy choice. https_only is fixed here and cannot be switched off through UpdaterOptions.
platform::http::ClientOptions client_options(const UpdaterOptions& options) {
  platform::http::ClientOptions client;
  client.limits = options.limits;
  client.extra_ca_file = options.extra_ca_file;
  client.https_only = true;
  client.use_proxy = options.use_proxy;
  return client;
}

std::string https_refusal(std::string_view what, std::string_view url) {
  return std::string(what) + " must be reached over https, not " + std::string(url);
}

// Gathers the body's pieces into progress events of at least `step` bytes.
class ProgressGatherer {
 public:
  // The public methods hold the mutex while the sink runs, which keeps events in order across
  // threads. A sink must therefore not call back into the gatherer: std::mutex is not recursive.
  ProgressGatherer(ProgressSink sink, std::size_t step) : sink_(std::move(sink)), step_(step) {}

  void started(std::optional<std::uint64_t> length) {
    std::lock_guard lock(mutex_);
    started_locked(length);
  }
  void received(std::size_t length) {
    std::lock_guard lock(mutex_);
    pending_ += length;
    // With a step of 65536 and pieces of 40000 bytes, the first piece is held back and the second
    // sends one event of 80000; sums are not split at the step.
    if (pending_ >= step_) flush_locked();
  }
  void finished() {
    std::lock_guard lock(mutex_);
    // Takes effect only when no start was reported, so that Started, with a null length, still
    // comes before Finished.
    started_locked(std::nullopt);
    // Sends the remainder that never reached the step, so the chunk lengths add up to the bytes
    // received.
    flush_locked();
    emit_locked({{"event", "Finished"}});
  }

 private:
  void started_locked(std::optional<std::uint64_t> length) {
    // A repeated start is dropped; the first reported length stands.
    if (started_) return;
    started_ = true;
    emit_locked({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
  }
  void flush_locked() {
    if (pending_ == 0) return;
    emit_locked({{"event", "Progress"}, {"data", {{"chunkLength", pending_}}}});
    pending_ = 0;
  }
  void emit_locked(const Json& payload) {
    if (sink_) sink_(payload);
  }

  std::mutex mutex_;
  ProgressSink sink_;
  std::size_t step_;
  bool started_ = false;
  std::size_t pending_ = 0;
};

}  // namespace

// The package's URL and signature are left out of what the page receives.
Json offered_update_json(const OfferedUpdate& update) {
  const auto& r = update.release;
  return Json{{"currentVersion", update.current_version},
              {"version", r.version},
              {"date", r.pub_date ? Json(*r.pub_date) : Json(nullptr)},
              {"body", r.notes ? Json(*r.notes) : Json(nullptr)}};
}

// Asks only the first endpoint; the others are no fallback. The options are taken by value because
// a coroutine can outlive the caller's arguments, and a reference could dangle across co_await.
asio::awaitable<Result<std::optional<OfferedUpdate>>> check_for_update(UpdaterOptions options) {
  if (options.endpoints.empty()) co_return fail(std::string("no update feed is configured"));
  const std::string url =
      endpoint_url(options.endpoints.front(), options.target, options.arch, options.current_version);
  if (!url.starts_with("https://")) co_return fail(https_refusal("The update feed", url));
  platform::http::Request request;
  request.url = url;
  request.read_body = platform::http::ReadBody::on_success;
  auto answer = co_await platform::http::Client(client_options(options)).send(std::move(request));
  if (!answer) co_return fail(answer.error());
  auto release = read_feed_answer(*answer, options.target + "-" + options.arch);
  if (!release) co_return fail(release.error());
  if (!*release) co_return std::optional<OfferedUpdate>{};
  // Checked before the comparison, so that a malformed version is reported as an error and not
  // mistaken for "no update".
  if (!parse_semantic_version((*release)->version)) {
    co_return fail("the update server's version " + (*release)->version + " is not a semantic version");
  }
  // Only ever forward: an equal or older release is no update.
  if (!is_newer((*release)->version, options.current_version)) co_return std::optional<OfferedUpdate>{};
  co_return std::optional<OfferedUpdate>(OfferedUpdate{options.current_version, std::move(**release)});
}

asio::awaitable<Result<Bytes>> fetch_verified_package(UpdaterOptions options, OfferedUpdate update, ProgressSink sink) {
  // The key is read before the request, so an unreadable one fails without a download.
  auto key = read_key(options.public_key);
  if (!key) co_return fail("this application's update key cannot be read: " + key.error());
  const std::string& url = update.release.url;
  if (!url.starts_with("https://")) co_return fail(https_refusal("The update package", url));

  // Shared, because both callbacks keep the gatherer alive for as long as the client holds them. A
  // progress_step of 0 is raised to 1.
  auto gatherer = std::make_shared<ProgressGatherer>(std::move(sink), std::max<std::size_t>(1, options.progress_step));
  auto progress = std::make_shared<platform::http::BodyProgress>();
  progress->started = [gatherer](std::optional<std::uint64_t> length) { gatherer->started(length); };
  progress->received = [gatherer](std::size_t length) { gatherer->received(length); };

  platform::http::Request request;
  request.url = url;
  request.progress = progress;
  request.kind = platform::http::RequestKind::download;
  auto answer = co_await platform::http::Client(client_options(options)).send(std::move(request));
  if (!answer) co_return fail(answer.error());
  if (!answer->success()) {
    co_return fail("the update package could not be downloaded: " + platform::http::status_text(answer->status));
  }
  // A success status is not enough: it arrives before the body, which can still break off.
  if (answer->body_state != platform::http::BodyState::complete) {
    co_return fail(std::string("the update package's download broke off before its end"));
  }
  // Finished means that the bytes have arrived, not that the signature was accepted; the check
  // below can still fail after it.
  gatherer->finished();
  if (auto valid = verify_package(*key, update.release.signature, answer->body); !valid) co_return fail(valid.error());
  co_return std::move(answer->body);
}

Result<InstalledCopy> replaceable_copy(const UpdaterOptions& options) {
  auto copy = locate_installed_copy(options.program);
  if (!copy) return fail(copy.error());
  if (auto refusal = replace_refusal(*copy)) return fail(*refusal);
  return copy;
}

namespace {

// Each spawned coroutine holds a shared_ptr to this object, so it stays alive until its running
// checks and installations end. The mutex guards offered_, installing_ and installed_program_; it
// is released before each co_await.
class AppUpdater final : public platform::shell::SelfUpdater, public std::enable_shared_from_this<AppUpdater> {
 public:
  AppUpdater(UpdaterOptions options, platform::shell::AppHandlePtr handle, platform::runtime::Runtime& runtime)
      : options_(std::move(options)), handle_(std::move(handle)), runtime_(runtime) {}

  void check(platform::shell::Responder responder) override {
    runtime_.spawn(run_check(shared_from_this(), std::move(responder)));
  }

  void download_and_install(platform::shell::Responder responder) override {
    std::optional<OfferedUpdate> update;
    {
      std::lock_guard lock(mutex_);
      // Test and set happen under one lock, so two calls arriving together cannot both start an
      // installation.
      if (installing_) return responder.reject(std::string(kAlreadyInstalling));
      if (!offered_) return responder.reject(std::string(kNothingOffered));
      installing_ = true;
      // A copy, so a check that finishes during the installation can change offered_ without
      // changing what is being installed.
      update = offered_;
    }
    runtime_.spawn(run_install(shared_from_this(), std::move(*update), std::move(responder)));
  }

  // Empty until an installation has succeeded; a later failed one leaves the earlier path in
  // place.
  std::optional<std::filesystem::path> restart_program() const override {
    std::lock_guard lock(mutex_);
    return installed_program_;
  }

 private:
  static asio::awaitable<void> run_check(std::shared_ptr<AppUpdater> self, platform::shell::Responder responder) {
    auto found = co_await check_for_update(self->options_);
    if (!found) {
      platform::log::err("updater", "check failed: " + found.error());
      co_return responder.reject(found.error());
    }
    {
      std::lock_guard lock(self->mutex_);
      // Also clears an earlier offer when the feed now has nothing newer. A failed check has
      // returned above and leaves the earlier offer standing.
      self->offered_ = *found;
    }
    responder.resolve(*found ? offered_update_json(**found) : Json(nullptr));
  }

  static asio::awaitable<void> run_install(std::shared_ptr<AppUpdater> self, OfferedUpdate update,
                                           platform::shell::Responder responder) {
    auto outcome = co_await self->install(std::move(update));
    {
      // Updated before the responder answers, so a caller that reacts at once can retry after a
      // failure or find the new program in restart_program.
      std::lock_guard lock(self->mutex_);
      self->installing_ = false;
      if (outcome) self->installed_program_ = *outcome;
    }
    if (!outcome) {
      platform::log::err("updater", "install failed: " + outcome.error());
      co_return responder.reject(outcome.error());
    }
    responder.resolve(nullptr);
  }

  asio::awaitable<Result<std::filesystem::path>> install(OfferedUpdate update) {
    // Refused before anything is downloaded when the copy cannot be replaced anyway.
    auto copy = replaceable_copy(options_);
    if (!copy) co_return fail(copy.error());
    // The sink captures its own copy of the handle and so does not depend on this object.
    auto handle = handle_;
    ProgressSink sink = [handle](const Json& payload) { handle->emit(kProgressEvent, payload); };
    auto package = co_await fetch_verified_package(options_, update, std::move(sink));
    if (!package) co_return fail(package.error());
    // Logged before the job is built, because its captures move `copy` and `package` away.
    platform::log::out("updater", "installing " + update.release.version + " into " + copy->dir.string());
    // A named job: g++ 12 destroys a temporary inside a co_await expression twice.
    auto job = [copy = std::move(*copy), package = std::move(*package), version = update.release.version] {
      // Both arguments live in the job's captures, so the folder description and the package view
      // stay valid for the whole run.
      return replace_installed_copy(copy, package, version);
    };
    // Unpacking and syncing files block, so they are handed to spawn_blocking and this coroutine
    // only waits for the result.
    auto installed = co_await runtime_.spawn_blocking(std::move(job));
    co_return installed;
  }

  const UpdaterOptions options_;
  const platform::shell::AppHandlePtr handle_;
  // Not owned: the runtime must outlive this object and the coroutines it spawns.
  platform::runtime::Runtime& runtime_;
  mutable std::mutex mutex_;
  std::optional<OfferedUpdate> offered_;
  bool installing_ = false;
  std::optional<std::filesystem::path> installed_program_;
};

}  // namespace

std::shared_ptr<platform::shell::SelfUpdater> make_self_updater(UpdaterOptions options,
                                                                platform::shell::AppHandlePtr handle,
                                                                platform::runtime::Runtime& runtime) {
  // The object must be owned by a shared_ptr, since check and download_and_install call
  // shared_from_this, which throws otherwise.
  return std::make_shared<AppUpdater>(std::move(options), std::move(handle), runtime);
}

}  // namespace zelvo::updater
