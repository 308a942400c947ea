/*
 * Drives simulated firmware updates against a local HTTP server and checks the status, the reports
 * and the firmware version left in the controller model. The fixture serves an image and builds
 * matching requests, which tests then spoil in one respect. start() gives a refusal code at once
 * or nothing when the update is accepted; faults found later show up only in the status and the
 * reports. settled() polls until the update is no longer active. Reports arrive through a callback
 * into a list guarded by a mutex, so a test takes the lock before it reads them.
 */
#include "devsim/firmware_ota.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "devsim/model/controller_model.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"
#include "support/mock_account_api.hpp"

namespace zelvo::devsim {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string sha256_hex(const std::string& bytes) {
  return platform::encoding::hex_encode(platform::crypto::sha256(as_bytes(bytes)).value());
}

// Waits for the update to leave its active states; its final status.
Json settled(const FirmwareOta& ota) {
  // At most 500 waits of 10 ms, about five seconds. An update that never ends gives back its
  // active status, so the caller's comparison fails instead of the test hanging.
  for (int i = 0; i < 500; ++i) {
    auto status = ota.status();
    if (!status["active"].get<bool>()) return status;
    std::this_thread::sleep_for(10ms);
  }
  return ota.status();
}

struct FirmwareOtaTest : ::testing::Test {
  FirmwareOtaTest() {
    image = sim_firmware_image("3.2.0", "zelvo-brava");
    serve("/fw/brava-3.2.0.bin", image);
  }

  void serve(const std::string& path, const std::string& bytes) {
    testing::MockAnswer answer;
    answer.body = bytes;
    answer.content_type = "application/octet-stream";
    server.on("GET", path, std::move(answer));
  }

  // The delays are zero so that tests do not wait for simulated time. The callback uses the
  // fixture's mutex and reports, so the update must be destroyed before the fixture is; a local in
  // the test body is.
  std::unique_ptr<FirmwareOta> make_ota() {
    return std::make_unique<FirmwareOta>(model, FirmwareOtaOptions{.step_delay = 0ms, .reboot_delay = 0ms},
                                         [this](const std::string& text) {
                                           std::lock_guard lock(mutex);
                                           reports.push_back(Json::parse(text));
                                         });
  }

  // The digest is taken from the bytes passed in, not from what the server holds at the path, so a
  // test can make the two differ. Without a size the request announces none.
  Json request(const std::string& path, const std::string& bytes, std::optional<std::uint64_t> size = {}) {
    Json args = {{"url", server.origin() + path}, {"sha256", sha256_hex(bytes)}, {"variant", "zelvo-brava"}};
    if (size) args["size"] = *size;
    return args;
  }

  std::string image;
  testing::MockAccountApi server{testing::MockAccountApi::Options{.tls = false}};
  std::shared_ptr<ControllerModel> model = std::make_shared<ControllerModel>();
  std::mutex mutex;
  std::vector<Json> reports;
};

TEST_F(FirmwareOtaTest, ACompletedDownloadReportsItsStepsAndTheNewVersionAfterTheReboot) {
  auto ota = make_ota();
  // No value means the request was accepted; the outcome has to be read from the status later.
  ASSERT_EQ(ota->start(request("/fw/brava-3.2.0.bin", image, image.size())), std::nullopt);
  EXPECT_EQ(settled(*ota), (Json{{"active", false}, {"state", "complete"}, {"pct", 100}}));
  const std::vector<Json> expected = {
      {{"ota", "progress"}, {"pct", 0}},  {{"ota", "progress"}, {"pct", 25}}, {{"ota", "progress"}, {"pct", 50}},
      {{"ota", "progress"}, {"pct", 75}}, {{"ota", "progress"}, {"pct", 100}}, {{"ota", "verifying"}},
      {{"ota", "complete"}},
  };
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, expected);
  }
  // The version comes from the image itself, as the request carries none. The build information
  // and the system description must follow it.
  EXPECT_EQ(model->firmware(), "3.2.0");
  auto build = Json::parse(model->handle({"GET_BUILD_INFO", "", Road::secure}).text);
  EXPECT_EQ(build["version"], "3.2.0");
  auto system = Json::parse(model->handle({"GET_SYSTEM", "", Road::secure}).text);
  EXPECT_EQ(system["firmware"], "3.2.0");
}

TEST_F(FirmwareOtaTest, AnImageThatFailsItsChecksIsRefusedAndTheOldFirmwareKeepsRunning) {
  const std::string other_variant = sim_firmware_image("3.2.0", "zelvo-hubra");
  serve("/fw/hubra.bin", other_variant);
  // The request for this file carries its true digest, so the digest check passes and the refusal
  // comes from the content not being a firmware image.
  serve("/fw/junk.bin", std::string(600, 'j'));
  struct Case {
    const char* what;
    Json args;
    const char* code;
  };
  // The image itself is good here; only the announced digest is wrong.
  Json bad_hash = request("/fw/brava-3.2.0.bin", image);
  bad_hash["sha256"] = sha256_hex("something else");
  const Case cases[] = {
      {"a digest that does not match", bad_hash, "bad_hash"},
      {"an image for another variant", request("/fw/hubra.bin", other_variant), "wrong_variant"},
      {"a size other than announced", request("/fw/brava-3.2.0.bin", image, image.size() - 1), "bad_size"},
      {"no application image", request("/fw/junk.bin", std::string(600, 'j')), "bad_image"},
      {"a file the server does not have", request("/fw/missing.bin", image), "http_404"},
      {"a host beyond this machine",
       Json{{"url", "https://firmware.example/brava.bin"}, {"sha256", sha256_hex(image)}}, "http_begin"},
  };
  for (const auto& c : cases) {
    auto ota = make_ota();
    // Every case passes the checks made at the start, so each code below comes from the update
    // once it is running.
    ASSERT_EQ(ota->start(c.args), std::nullopt) << c.what;
    const auto status = settled(*ota);
    EXPECT_EQ(status["state"], "error") << c.what;
    EXPECT_EQ(status["msg"], c.code) << c.what;
    // The status reads "error" a moment before the report saying so is out:
    // the update's end is when its worker has finished.
    ota.reset();
    {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(reports.empty()) << c.what;
      EXPECT_EQ(reports.back(), (Json{{"ota", "error"}, {"msg", c.code}})) << c.what;
      // Cleared so that the last report of one case cannot satisfy the next.
      reports.clear();
    }
    // 3.1.0 is the version a model built without options runs, so a refused image has changed
    // nothing.
    EXPECT_EQ(model->firmware(), "3.1.0") << c.what;
  }
}

TEST_F(FirmwareOtaTest, RequestsItCannotActOnAreRefusedAtOnce) {
  auto ota = make_ota();
  Json no_url = request("/fw/brava-3.2.0.bin", image);
  no_url.erase("url");
  Json short_digest = request("/fw/brava-3.2.0.bin", image);
  short_digest["sha256"] = "ab";
  Json other_variant = request("/fw/brava-3.2.0.bin", image);
  // Refused from the request alone because it does not match the model, whereas the same code in
  // the test above comes from the downloaded image.
  other_variant["variant"] = "zelvo-hubra";
  EXPECT_EQ(ota->start(no_url), "no_url");
  EXPECT_EQ(ota->start(short_digest), "bad_sha256");
  EXPECT_EQ(ota->start(other_variant), "wrong_variant");
  // Refused requests leave the status as it was before any update.
  EXPECT_EQ(ota->status(), (Json{{"active", false}, {"state", "idle"}, {"pct", 0}}));

  // One update at a time: a slow one keeps the next out until it ends.
  ota = std::make_unique<FirmwareOta>(model, FirmwareOtaOptions{.step_delay = 100ms, .reboot_delay = 0ms});
  // Steps of 100 ms keep this update active while the second request comes in. With no delay it
  // might already have ended, and the second would be accepted.
  ASSERT_EQ(ota->start(request("/fw/brava-3.2.0.bin", image)), std::nullopt);
  EXPECT_EQ(ota->start(request("/fw/brava-3.2.0.bin", image)), "busy");
  // The refused request must not disturb the update already running.
  EXPECT_EQ(settled(*ota)["state"], "complete");
}

}  // namespace
}  // namespace zelvo::devsim
