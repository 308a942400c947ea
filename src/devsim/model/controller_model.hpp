#pragma once

// The firmware of a simulated controller, apart from its radio: the files it
// keeps in flash (and the media on its SD card), its name, its outputs and its
// sound, and the commands that read and change them. The secure, legacy and LAN
// controllers each turn their own wire format into a ModelRequest and the
// ModelReply back into theirs, so the three answer from one model; a model may be
// shared by a Bluetooth controller and a LAN controller standing for the same
// device.
//
// Commands are grouped one source file per group (files and show, system and
// information, outputs, audio, storage and media); a group that is not built in
// this build leaves its commands unknown, which every road answers as an error.
//
// Thread-safe: every member locks the model. Callers may hold their own lock
// while calling in; the model never calls out.

#include <nlohmann/json.hpp>

#include "devsim/wifi_model.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::devsim {

// Which road a request came by.
enum class Road { legacy, secure, lan };
std::string_view road_name(Road road);

struct ModelRequest {
  std::string name;  // upper case, as "GET_SHOW"
  // The argument text after the command name (and after a format word), as sent.
  std::string argument;
  Road road = Road::legacy;
  // False for a request another road's command is carried out with: that
  // road records its own command instead.
  bool recorded = true;
};

struct ModelReply {
  bool ok = true;
  // The reply's JSON text when ok (empty for a command answered by its status
  // alone); the refusal's text otherwise.
  std::string text;

  static ModelReply json(const nlohmann::ordered_json& value) { return {true, value.dump()}; }
  static ModelReply raw(std::string text) { return {true, std::move(text)}; }
  static ModelReply done() { return {true, {}}; }
  static ModelReply refuse(std::string why) { return {false, std::move(why)}; }
};

// One request as the model received it, for tests: whether a file was read or
// transferred shows here.
struct ModelRecordEntry {
  Road road = Road::legacy;
  std::string name;
  std::string argument;
  bool ok = true;
};

struct ControllerModelOptions {
  std::string name = "ZELVO";
  std::string model = "Brava Stage";
  std::string serial = "ZV-000000";
  std::string firmware = "3.1.0";
  std::string hw_variant = "zelvo-brava";
  // Files in flash, by path ("/show.json"); text as stored.
  std::map<std::string, std::string> files;
  // Media on the SD card, by path, with their sizes in bytes.
  std::map<std::string, std::uint64_t> sd_files;
  // The networks in range of its WiFi.
  WifiOptions wifi{};
  // Whether it has a motor driver; unset: as controller.json says (an output
  // of type "motor", or modules.motor true or "true").
  std::optional<bool> motor{};
  // A motor run over the LAN stops by itself when no run follows within this.
  std::chrono::milliseconds motor_keepalive{1500};
};

// The DC motor driver as its commands leave it.
struct ModelMotor {
  bool enabled = false;
  int speed = 0;  // 0..100 as set; the dial's speed in dial mode
  std::string direction = "forward";
  bool pot_mode = false;
  int pot_mv = 1650;            // the dial's position, 0..3300 mV
  double full_load_amps = 2.0;  // the current at full speed
  double amp_limit = 0;         // 0: no software limit
  int debounce_ms = 200;
  int max_trips = 6;
  std::string trip_mode = "window";
  int window_ms = 10000;
  bool fault = false;
  bool fault_latched = false;
  int trips = 0;  // since the last re-enable
  // Whether a LAN run holds it, and until when without another run.
  bool lan_run = false;
  std::chrono::steady_clock::time_point lan_deadline{};
  // Since when the current has been above the limit.
  std::optional<std::chrono::steady_clock::time_point> over_since{};
  std::vector<std::chrono::steady_clock::time_point> trip_times{};
};

// What the output commands set, for tests.
struct ModelOutputs {
  std::map<std::uint32_t, bool> outputs;               // OUTPUT_ON / OUTPUT_OFF
  std::map<std::uint32_t, std::uint32_t> pwm_hz;        // OUTPUT_PWM
  std::map<std::uint32_t, std::uint32_t> last_pulse_ms; // OUTPUT_PULSE
};

// The LED strip as GET_LED_STATE reports it.
struct ModelLed {
  int state = 0;  // 0 off, 1 on (static), 2 random
  int pattern = 0;
  double speed = 1.0;
  std::uint32_t count = 60;
  std::uint32_t max = 300;
  std::string source = "builtin";  // "solid", "builtin" or "custom"
  std::array<int, 3> color{0, 0, 0};
  std::map<std::uint32_t, std::array<int, 3>> pixels;  // LED_SET_PIXEL
  bool operator==(const ModelLed&) const = default;
};

// One DMX fixture, by what the live controls last sent it.
struct ModelDmxFixture {
  int dimmer = 0;
  std::array<int, 4> rgbw{0, 0, 0, 0};
  bool strobe = false;
  double strobe_hz = 0;
  double strobe_seconds = 0;
  int fade = 0;
  bool operator==(const ModelDmxFixture&) const = default;
};

// What the model keeps across a restart of the application.
struct ModelPersistent {
  std::string name;
  std::map<std::string, std::string> files;
  bool operator==(const ModelPersistent&) const = default;
};

class ControllerModel {
 public:
  explicit ControllerModel(ControllerModelOptions options = {});

  // The answer to one command; recorded. Commands outside the model's groups
  // are refused with "unknown command <NAME>".
  ModelReply handle(const ModelRequest& request);
  // True when the model has a group that answers `name`.
  static bool knows(std::string_view name);

  std::string name() const;
  void set_name(std::string name);

  // The running firmware's version and the hardware variant it is built for.
  std::string firmware() const;
  std::string hw_variant() const;
  // After an update: the version the controller runs (and reports) from now on.
  void set_firmware(std::string version);

  // Files by path, with a leading "/" ("show.json" and "/show.json" are one file).
  std::map<std::string, std::string> files() const;
  std::optional<std::string> file(std::string_view path) const;
  void store_file(std::string_view path, std::string content);
  bool erase_file(std::string_view path);

  ModelOutputs outputs() const;

  // The address GET_WIFI_STATUS reports once the controller has joined a network.
  void set_station_address(std::string ip);
  // Whether it is on a network now (station joined, or its own access point up).
  bool wifi_connected() const;
  // The WiFi configuration kept in flash (none before a SET_WIFI), and taking it back at start.
  std::optional<nlohmann::json> kept_wifi() const;
  void restore_wifi(const nlohmann::json& config);

  // Output protection: records a trip of `output` (counted per output since
  // boot) for the next amperage reads; `active` while the output stays cut.
  void trip_output(std::uint32_t output, std::string code, double measured, double threshold, bool active);
  ModelLed led() const;
  std::map<std::uint32_t, ModelDmxFixture> dmx() const;

  // The motor as it is now (a LAN run past its keep-alive has stopped).
  ModelMotor motor();
  // Turns the motor's dial to `mv`; sets the current drawn at full speed.
  void set_motor_dial(int mv);
  void set_motor_load(double full_load_amps);

  // The controller restarts: what runs stops, flash is kept, and it reports a
  // new boot from now on.
  void restart();
  std::string boot() const;
  // Whether its status reports carry their uptime ("up"); they do unless a
  // test leaves it out, as firmware may.
  void set_reports_uptime(bool reports);
  bool reports_uptime() const;

  ModelPersistent persistent() const;
  void restore(const ModelPersistent& state);

  std::vector<ModelRecordEntry> record() const;
  // Records a request the controller answered itself (a staged upload, say).
  void note(Road road, std::string name, std::string argument, bool ok = true);

  // Shared state of the groups (model/groups.hpp); defined there.
  struct State;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<State> state_;
  std::vector<ModelRecordEntry> record_;
};

// "/" followed by the path without its leading slashes and white space.
std::string normalize_file_path(std::string_view path);
// The MD5 of `text` in lower-case hexadecimal, as the firmware reports it.
std::string model_md5_hex(std::string_view text);

}  // namespace zelvo::devsim
