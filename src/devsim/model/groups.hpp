#pragma once

// Inside the controller model: the state its command groups share, the reading
// of a request's argument, and one entry point per command group. A group
// answers the commands it owns and leaves every other one to the next group
// (nullopt). To add a group: a source file with its entry point, declared here
// and listed in kGroups (controller_model.cpp).

#include "devsim/model/controller_model.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <vector>
#include <map>
#include <optional>
#include <string>

namespace zelvo::devsim {

using ModelJson = nlohmann::ordered_json;

struct ControllerModel::State {
  ControllerModelOptions identity;
  std::string name;
  std::map<std::string, std::string> files;  // flash, by normalised path
  std::map<std::string, std::uint64_t> sd_files;
  std::optional<std::string> selected_file;  // SELECT_FILE

  // Outputs, numbered from 1.
  std::map<std::uint32_t, bool> outputs;
  std::map<std::uint32_t, std::uint32_t> pwm_hz;
  std::map<std::uint32_t, std::uint32_t> last_pulse_ms;
  std::optional<int> running_trigger;  // RUN_TRIGGER, until STOP_ALL

  // Sound.
  int volume = 60;
  int bass = 0;
  int treble = 0;
  std::string amp_mode = "stereo";
  std::optional<std::string> playing;  // the file PLAY_AUDIO started
  std::string playing_storage;

  // Output protection: one fault object per output that tripped since boot.
  std::vector<ModelJson> trips;
  std::uint64_t fault_seq = 0;
  std::string boot = "sim-boot-1";
  std::chrono::steady_clock::time_point booted = std::chrono::steady_clock::now();
  std::uint64_t up_ms() const;
  // False for firmware whose reports leave the uptime out (its members are optional).
  bool reports_uptime = true;
  // What a restart does: whatever runs stops (outputs, trigger, sound, motor,
  // the LED strip) and the controller starts a new boot.
  void restart();
  std::uint64_t boots = 1;

  // The LED strip.
  ModelLed led;
  // The DMX fixture at each start address it was sent.
  std::map<std::uint32_t, ModelDmxFixture> dmx;
  WifiModel wifi;
  ModelMotor motor;
  bool has_motor() const;
  // Brings the motor up to now: a LAN run past its keep-alive stops, a
  // current above the limit for the response time trips.
  void settle_motor();

  // The parsed JSON of a flash file, or a discarded value.
  ModelJson json_file(std::string_view path) const;
  // The number of entries of controller.json's outputs list, when it has one.
  std::optional<std::size_t> output_count() const;
};

// A request's argument: the text, and the JSON value it holds (discarded when
// it is not JSON).
struct ModelArgs {
  std::string text;
  ModelJson json;

  explicit ModelArgs(std::string argument);
  // The path the argument names: the first of `keys` holding text in a JSON
  // object, else the text itself when it is not a JSON object; normalised.
  std::optional<std::string> path(std::initializer_list<const char*> keys = {"path", "filename", "file"}) const;
  std::optional<std::string> text_member(const char* key) const;
  std::optional<std::int64_t> integer_member(const char* key) const;
  // The argument as a whole number ("3", or "output3" and the like after
  // leading letters), when it is one.
  std::optional<std::int64_t> number() const;
};

// Where a storage word sends a file: the SD card ("SD", "sd", "external") or
// flash ("SPIFFS", "spiffs", "internal", "flash"); none for any other word.
// "local" names the user's computer and is not a storage a controller has.
enum class ModelStorage { sd, flash };
std::optional<ModelStorage> storage_of(std::string_view word);

using ModelGroup = std::optional<ModelReply> (*)(ControllerModel::State&, const ModelRequest&, const ModelArgs&);

std::optional<ModelReply> file_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);
std::optional<ModelReply> system_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);

// The controller's system description: the stored /system.json, else the one
// the controller gives of itself (a controller always has one to read).
std::string system_description(const ControllerModel::State&);
std::optional<ModelReply> output_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);
std::optional<ModelReply> audio_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);
std::optional<ModelReply> storage_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);
std::optional<ModelReply> fault_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);
std::optional<ModelReply> light_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);
std::optional<ModelReply> wifi_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);
std::optional<ModelReply> motor_commands(ControllerModel::State&, const ModelRequest&, const ModelArgs&);


}  // namespace zelvo::devsim
