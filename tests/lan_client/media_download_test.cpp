// A media upload as it happens end to end on one machine: the one-shot media
// server offers a file on loopback, the simulated controller is told over its
// sealed lane to fetch it, and its download status and file listing follow.

#include <gtest/gtest.h>

#include "lan_client/command.hpp"
#include "lan_test_support.hpp"
#include "media_upload/media_server.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::lan_client {
namespace {

using namespace testing;

class MediaDownloadTest : public LanTest {
 protected:
  // The server was started through a free function on this fixture's runtime, so it is stopped
  // here, before the base class takes its own parts down.
  void TearDown() override {
    media_upload::stop();
    LanTest::TearDown();
  }

  // Answers the controller's whole reply. A refusal by the controller is a reply too, with its
  // code in "detail"; a failed call is recorded as a test failure and gives a null Json.
  Json send(const std::string& command, Json args = Json::object()) {
    auto reply = run(rt, lan_send_command("127.0.0.1", device.tcp_port(), key_b64, {}, command, std::move(args), {}));
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? *reply : Json();
  }

  // Polls download_status until it leaves the transfer states.
  Json settled_status() {
    // Filled by reference on each poll, so that a wait that runs out still returns the last status
    // read and the caller's comparison shows where the download stuck.
    Json status;
    eventually([&] {
      status = send("download_status").value("data", Json());
      const std::string state = status.value("state", "");
      // Other states end the wait, "idle" and a missing one included, so the call makes sense
      // after a download_file was sent.
      return state != "downloading" && state != "verifying";
    });
    return status;
  }

  zelvo::testing::TempDir dir;
};

TEST_F(MediaDownloadTest, FetchesTheServedFileChecksItAndListsIt) {
  // Not a multiple of 1024, so the storage check below sees the rounding: 300000 / 1024 is 292.97,
  // counted as 293 KB.
  const std::string content(300000, 'm');
  auto served = media_upload::start(rt.executor(), dir.write("laugh.mp3", content), "127.0.0.1");
  ASSERT_TRUE(served.has_value()) << served.error();

  EXPECT_EQ(send("download_status")["data"], Json({{"state", "idle"}, {"pct", 0}}));
  // The "ok" means that the fetch was accepted; its outcome is read from download_status. The
  // digest is the media server's own, so the check of the fetched bytes can pass.
  const Json started = send("download_file", {{"url", served->url}, {"path", "/media/laugh.mp3"}, {"sha256", served->sha256}});
  EXPECT_EQ(started.value("status", ""), "ok");
  EXPECT_EQ(settled_status(), Json({{"state", "complete"}, {"pct", 100}}));
  // Commands name files with a leading slash, while the simulated controller's file map has its
  // keys without one.
  EXPECT_EQ(device.files().at("media/laugh.mp3"), content);
  EXPECT_EQ(media_upload::status().connections, 1u);

  const Json listing = send("list_files", {{"storage", "SPIFFS"}, {"path", "/media"}})["data"];
  ASSERT_EQ(listing["files"].size(), 1u);
  EXPECT_EQ(listing["files"][0]["name"], "laugh.mp3");
  const Json usage = send("get_storage")["data"]["spiffs"];
  EXPECT_EQ(usage["used_kb"], (300000 + 1023) / 1024);
  EXPECT_EQ(usage["total_kb"], 1536);

  EXPECT_EQ(send("delete_media", {{"file", "/media/laugh.mp3"}}).value("status", ""), "ok");
  EXPECT_FALSE(device.files().contains("media/laugh.mp3"));
}

TEST_F(MediaDownloadTest, ReportsTheFirmwareCodes) {
  // Well formed as a SHA-256 in hex but matching none of the files, so it passes the argument
  // check and fails later, against the fetched bytes.
  const std::string hash(64, 'a');
  struct Refusal {
    Json args;
    std::string detail;
  } refusals[] = {
      {{{"url", "ftp://x/a.mp3"}, {"path", "/media/a.mp3"}, {"sha256", hash}}, "bad_url"},
      {{{"url", "http://127.0.0.1:1/a"}, {"path", "/show.json"}, {"sha256", hash}}, "bad_path"},
      {{{"url", "http://127.0.0.1:1/a"}, {"path", "/media/scream!.mp3"}, {"sha256", hash}}, "bad_path"},
      {{{"url", "http://127.0.0.1:1/a"}, {"path", "/media/a.mp3"}}, "sha256_required"},
      {{{"url", "http://127.0.0.1:1/a"}, {"path", "/media/a.mp3"}, {"sha256", "abc"}}, "bad_sha256"},
  };
  // These refusals come in the answer to download_file itself, so no status is polled.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.detail);
    EXPECT_EQ(send("download_file", r.args).value("detail", ""), r.detail);
  }

  // Nothing listens there: the controller cannot open the address.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/m/a.mp3";
  // The arguments are in order here, so the failure shows in the status afterwards and not in the
  // answer.
  send("download_file", {{"url", nowhere}, {"path", "/media/a.mp3"}, {"sha256", hash}});
  EXPECT_EQ(settled_status(), Json({{"state", "error"}, {"pct", 0}, {"msg", "http_begin"}}));

  // The served file with the wrong checksum: fetched, then discarded.
  auto served = media_upload::start(rt.executor(), dir.write("b.mp3", "ID3 b"), "127.0.0.1");
  ASSERT_TRUE(served.has_value()) << served.error();
  send("download_file", {{"url", served->url}, {"path", "/media/b.mp3"}, {"sha256", hash}});
  EXPECT_EQ(settled_status().value("msg", ""), "bad_hash");
  EXPECT_FALSE(device.files().contains("media/b.mp3"));
}

}  // namespace
}  // namespace zelvo::lan_client
