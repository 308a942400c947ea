/*
 * Runs the self-updater end to end against a mock feed, with an installed copy in a temporary
 * folder. Each test arranges the feed's answer, calls check() and mostly download_and_install()
 * too, then looks at the result, the files on disk or the requests the feed saw. Both calls go
 * through one updater object, because the install works on the release that the preceding check
 * offered. Several refusal tests compare a snapshot of the folder from before with one from after.
 */
#include "updater/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "support/headless_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/update_feed.hpp"

namespace zelvo::updater {
namespace {

namespace fs = std::filesystem;
using platform::shell::Json;
using platform::shell::Responder;
using testing::app_files;
using testing::make_package;
using testing::MockAnswer;
using testing::SigningKey;
using testing::TempDir;
using testing::UpdateFeed;

// The offered version is one patch step above the running one, which leaves 0.1.24 as an older
// release and 0.1.27 as a package that contradicts its announcement.
constexpr const char* kRunning = "0.1.25";
constexpr const char* kOffered = "0.1.26";

// Every path under `root` with its kind, mode and content: what "nothing
// changed on disk" compares.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Folder iteration has no fixed order; keying by path makes two snapshots comparable with ==.
  // The keys are relative to root, and root itself is not among them.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat reads the entry itself instead of a link's target. The mode holds the file type as
    // well as the permission bits, so a lost run bit shows up too.
    struct stat info{};
    ::lstat(entry.path().c_str(), &info);
    std::string value = std::to_string(info.st_mode) + ":";
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      value += text.str();
    }
    out[fs::relative(entry.path(), root).string()] = value;
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct UpdaterTest : ::testing::Test {
  UpdaterTest() {
    install = root.path() / "zelvo-control-center";
    testing::write_install(install, app_files(kRunning));
    options.endpoints = {feed.endpoint_template()};
    options.public_key = key.public_base64();
    options.current_version = kRunning;
    options.extra_ca_file = testing::test_certificates().ca_file;
    options.program = install / "zelvo-control-center";
    options.use_proxy = false;
    options.progress_step = 1;
  }

  Result<Json> call(bool install_it) {
    // Made at the first call, so a test can still change options beforehand. Later calls reuse the
    // object, which carries the offered release from check() to download_and_install(); a test
    // that changes options afterwards resets the pointer.
    if (!updater) updater = make_self_updater(options, shell.handle(), shell.runtime());
    std::promise<Result<Json>> answered;
    // Turns the callback into a value that call() can wait for. A promise takes one value, so a
    // second answer would throw std::future_error.
    Responder responder([&](Result<Json> r) { answered.set_value(std::move(r)); });
    if (install_it) {
      updater->download_and_install(std::move(responder));
    } else {
      updater->check(std::move(responder));
    }
    // The answer may have arrived already; the promise's shared state keeps it until the future is
    // asked.
    auto future = answered.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no answer");
    return future.get();
  }
  Result<Json> check() { return call(false); }
  Result<Json> download_and_install() { return call(true); }

  // Publishes `package` as the next version, signed by the test's key.
  void publish(const Bytes& package) { feed.publish(kRunning, kOffered, package, key.sign(package)); }

  // Adds 1 for each request to the package path and 0 for the others; zero shows that the install
  // was refused before any download.
  std::size_t package_requests() {
    std::size_t n = 0;
    for (const auto& r : feed.api().requests()) n += r.path == "/packages/app.tar.gz";
    return n;
  }

  // Members are destroyed from the bottom up, so this fixture's hold on the updater goes before
  // the shell and the feed it works with, and the folder goes last.
  TempDir root;
  fs::path install;
  SigningKey key;
  UpdateFeed feed;
  UpdaterOptions options;
  testing::HeadlessShell shell;
  std::shared_ptr<platform::shell::SelfUpdater> updater;
};

TEST_F(UpdaterTest, AValidPackageReplacesTheInstalledCopyAndTheRestartRunsTheNewProgram) {
  const Bytes package = make_package(app_files(kOffered));
  publish(package);

  auto offered = check();
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(*offered, (Json{{"currentVersion", kRunning},
                            {"version", kOffered},
                            {"date", "2026-12-01 10:00:00"},
                            {"body", "Fixes."}}));
  EXPECT_EQ(feed.api().requests().front().target, "/app/update/linux/x86_64/0.1.25");

  auto installed = download_and_install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, Json(nullptr));

  EXPECT_EQ(read_manifest(install)->version, kOffered);
  EXPECT_EQ(read_file(install / "zelvo-control-center"), app_files(kOffered)[1].content);
  // The old copy and the unpacked one are gone; only the install folder stands.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(updater->restart_program(), install / "zelvo-control-center");

  // Started with the announced length, pieces adding up to it, Finished last.
  const auto events = shell.events_named(kProgressEvent);
  // The shortest run is Started, one Progress and Finished. The loop below leaves out the first
  // and the last event, and the chunk lengths between them must add up to the package size.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload, (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back().payload, (Json{{"event", "Finished"}}));
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].payload["event"], "Progress");
    received += events[i].payload["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
}

TEST_F(UpdaterTest, NothingToInstallWhenTheFeedHasNothingNewer) {
  feed.answer_check(kRunning, MockAnswer::empty(204));
  auto none = check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json(nullptr));

  // An older and an equal release are no update either: never a downgrade.
  for (const char* version : {"0.1.24", kRunning}) {
    const Bytes package = make_package(app_files(version));
    // The package is correctly signed, so the null answer rests on the version alone.
    feed.publish(kRunning, version, package, key.sign(package));
    auto answer = check();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json(nullptr)) << version;
  }
  const auto before = snapshot(root.path());
  EXPECT_EQ(download_and_install(), Result<Json>(fail(std::string(kNothingOffered))));
  EXPECT_EQ(snapshot(root.path()), before);
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(UpdaterTest, UntrustworthyPackagesAreRefusedWithNothingChangedOnDisk) {
  const Bytes good = make_package(app_files(kOffered));
  SigningKey stranger;
  Bytes tampered = good;
  // One flipped bit keeps the length, so the signature made over the good bytes is what gives it
  // away.
  tampered[tampered.size() / 2] ^= 0x01;
  // Signed by the right key below, so it passes the signature test and has to be caught by the
  // version inside.
  const Bytes mislabelled = make_package(app_files("0.1.27"));

  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error_part;
  };
  const Case cases[] = {
      {"a signature of other bytes",
       [&] { feed.publish(kRunning, kOffered, tampered, key.sign(good)); },
       "signature does not match"},
      {"a package signed by another key",
       [&] { feed.publish(kRunning, kOffered, good, stranger.sign(good)); },
       "signed by key"},
      {"a download that breaks off",
       [&] {
         publish(good);
         feed.cut_package_after(good, good.size() / 2);
       },
       "broke off"},
      {"a package holding another version than announced",
       [&] { feed.publish(kRunning, kOffered, mislabelled, key.sign(mislabelled)); },
       "holds version 0.1.27"},
      {"a signature that is no signature",
       [&] { feed.publish(kRunning, kOffered, good, "bm90IGEgc2lnbmF0dXJl"); },
       "signature cannot be read"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Taken anew for each case, after the feed is arranged. The cases share one install and one
    // updater, so a refusal that left something behind would spoil the next one.
    const auto before = snapshot(root.path());
    auto offered = check();
    ASSERT_TRUE(offered) << c.what << ": " << offered.error();
    // The check still offers the release: a bad package or signature comes to light at the
    // install.
    ASSERT_FALSE(offered->is_null()) << c.what;
    auto installed = download_and_install();
    ASSERT_FALSE(installed) << c.what;
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << c.what << ": " << installed.error();
    EXPECT_EQ(snapshot(root.path()), before) << c.what;
    EXPECT_EQ(updater->restart_program(), std::nullopt) << c.what;
  }
}

TEST_F(UpdaterTest, OnlyHttpsIsAskedOrDownloaded) {
  const Bytes package = make_package(app_files(kOffered));
  // A feed endpoint over plain http is refused before anything is sent.
  options.endpoints = {"http://127.0.0.1:9/app/update/{{target}}/{{arch}}/{{current_version}}"};
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The update feed must be reached over https, not http://127.0.0.1:9/app/update/linux/x86_64/0.1.25");

  // A release whose package lies on plain http is offered but never fetched.
  updater.reset();
  // The updater made above was given the http endpoint. With it dropped, the next call builds one
  // from these options.
  options.endpoints = {feed.endpoint_template()};
  const Json release = {{"version", kOffered},
                        {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1:9/app.tar.gz"}, {"signature", key.sign(package)}}}}}};
  feed.answer_check(kRunning, MockAnswer::json(release.dump()));
  const auto before = snapshot(root.path());
  ASSERT_TRUE(check());
  auto installed = download_and_install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "The update package must be reached over https, not http://127.0.0.1:9/app.tar.gz");
  EXPECT_EQ(snapshot(root.path()), before);
}

TEST_F(UpdaterTest, ACopyTheUserCannotReplaceIsLeftToThePackageManager) {
  publish(make_package(app_files(kOffered)));
  // Root may write anywhere, so a folder of another user stands for the system's.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(install.c_str(), 65534, 65534), 0);
  } else {
    // Swapping a folder means renaming entries of its parent, which takes write permission on the
    // parent; without it the install cannot be replaced.
    fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto before = snapshot(root.path());
  ASSERT_TRUE(check());
  auto installed = download_and_install();
  // Restored so that the folder's entries can be removed again. root is not part of its own
  // snapshot, so the comparison below is not affected.
  if (::geteuid() != 0) fs::permissions(root.path(), fs::perms::owner_all);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kSystemManaged);
  EXPECT_EQ(snapshot(root.path()), before);
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(UpdaterTest, AProgramOutsideAnInstallFolderCannotUpdateItself) {
  publish(make_package(app_files(kOffered)));
  // The program file stays; without install.json its folder no longer counts as an install, and
  // the check works all the same.
  fs::remove(install / "install.json");
  ASSERT_TRUE(check());
  auto installed = download_and_install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kNotInstalled);
}

TEST_F(UpdaterTest, FeedAnswersThatAreNoReleaseFailTheCheckWithTheirReason) {
  struct Case {
    MockAnswer answer;
    const char* error;
  };
  // Each case breaks one thing: the status, the shape of the JSON, its depth (50,000 brackets
  // against a limit of 128), the platform or the version. The error is compared whole, so a change
  // of wording fails here.
  const Case cases[] = {
      {MockAnswer::empty(500), "the update server answered 500 Internal Server Error"},
      {MockAnswer::json("[1,2]"), "the update server's answer is not a release description"},
      {MockAnswer::json(std::string(50'000, '[') + std::string(50'000, ']')),
       "the update server's answer is not a release description: nested deeper than 128 levels"},
      {MockAnswer::json(R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})"),
       "the update server's release has no package for linux-x86_64"},
      {MockAnswer::json(R"({"version":"soon","url":"https://x","signature":"s"})"),
       "the update server's version soon is not a semantic version"},
  };
  for (const auto& c : cases) {
    feed.answer_check(kRunning, c.answer);
    EXPECT_EQ(check(), Result<Json>(fail(std::string(c.error))));
  }
  // The package may also stand at the top level of the release.
  feed.answer_check(kRunning, MockAnswer::json(R"({"version":"0.2.0","url":"https://x","signature":"s"})"));
  auto top_level = check();
  ASSERT_TRUE(top_level) << top_level.error();
  EXPECT_EQ((*top_level)["version"], "0.2.0");
  EXPECT_EQ((*top_level)["date"], Json(nullptr));
}

}  // namespace
}  // namespace zelvo::updater
