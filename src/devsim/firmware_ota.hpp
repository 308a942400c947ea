#pragma once

// The controller's over-the-air update from a URL (OTA_BEGIN_URL over
// Bluetooth, ota_begin_url on the LAN): it downloads the image itself, checks
// its SHA-256 and size, checks that the image is built for its hardware
// variant, writes it while reporting progress, reboots and then runs (and
// reports) the image's version. One update at a time.
//
// The simulated controller reaches only this machine, over plain HTTP: a URL
// of another host or scheme fails as a download that cannot begin.
//
// Images are ESP32 application images as far as the controller reads them:
// byte 0 is 0xE9 and the application description (magic 0xABCD5432) at byte
// 32 carries the version (32 bytes from byte 48) and the project name, which
// is the hardware variant (32 bytes from byte 80). sim_firmware_image makes one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvo::devsim {

class ControllerModel;

struct FirmwareOtaOptions {
  std::chrono::milliseconds fetch_limit{30000};
  // Between the progress reports while the image is written, and from
  // "complete" to running the new image.
  std::chrono::milliseconds step_delay{150};
  std::chrono::milliseconds reboot_delay{1000};
};

class FirmwareOta {
 public:
  // Called from the update's own thread with each progress text, a JSON object
  // {ota, pct?, msg?} as the controller sends it in its update events.
  using Progress = std::function<void(const std::string& text)>;

  FirmwareOta(std::shared_ptr<ControllerModel> model, FirmwareOtaOptions options = {}, Progress progress = {});
  // Waits for a running update to end.
  ~FirmwareOta();
  FirmwareOta(const FirmwareOta&) = delete;
  FirmwareOta& operator=(const FirmwareOta&) = delete;

  // {url, sha256, size?, variant?}: the refusal code ("no_url", "bad_sha256",
  // "wrong_variant", "busy"), or none when the update started.
  std::optional<std::string> start(const nlohmann::json& args);
  // ota_status: {active, state, pct, msg?}; state "idle" before the first update.
  nlohmann::json status() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// An application image of `size` bytes (at least its header) carrying `version`
// and `variant`.
std::string sim_firmware_image(const std::string& version, const std::string& variant, std::size_t size = 4096);

}  // namespace zelvo::devsim
