#pragma once

// What simulated controllers keep across a restart of the application, as a
// real controller keeps it in flash: per controller id its name, its files
// and, for a secure controller, its enrollment keys and whether its pairing
// window is open. Kept in a state file beside the controllers' description
// (controllers.json → controllers.state.json), written whole through a
// temporary file renamed into place, readable by its owner only (the keys are
// the controller's secrets):
//
//   {"sim-secure-1": {"name": "Porch", "files": {"/show.json": "…"},
//                     "enrollmentKeys": ["<64 hex digits>"], "pairingMode": false,
//                     "wifi": {"type": "station", "ssid": "…", …}, "lanKey": "<base64>"}}
//
// A file whose bytes are not text (media downloaded over the network) is kept
// as {"base64": "<its bytes>"}.
//
// Beside it, the record file (controllers.record.json) lists, per controller
// id, every request the controllers received since the application started
// ({"road", "command", "argument", "ok"}), so a test can see whether a file was
// transferred. And the outputs file (controllers.outputs.json) holds, per
// controller id, the state each output was last switched to ({"1": "on"}), so a
// test can see what is on now without sending the controller anything.

#include "devsim/secure_controller.hpp"

#include "platform/common/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::devsim {

struct SimDevice;
class ControllerModel;

struct SimDeviceState {
  std::string name;
  std::map<std::string, std::string> files;
  std::optional<std::vector<std::array<std::uint8_t, 32>>> enrollment_keys;
  std::optional<bool> pairing_mode;
  // A secure controller's WiFi configuration (once set) and LAN key, as its flash keeps them.
  std::optional<nlohmann::json> wifi{};
  std::optional<std::string> lan_key{};
  bool operator==(const SimDeviceState&) const = default;
};
using SimState = std::map<std::string, SimDeviceState>;

std::filesystem::path sim_state_path(const std::filesystem::path& description);
std::filesystem::path sim_record_path(const std::filesystem::path& description);
std::filesystem::path sim_outputs_path(const std::filesystem::path& description);

// The state file's text of `state`, and back; a text that is not a state file
// fails with the reason.
std::string sim_state_text(const SimState& state);
Result<SimState> parse_sim_state(std::string_view text);

// An enrollment key written as 64 hexadecimal digits.
std::optional<std::array<std::uint8_t, 32>> enrollment_key_from_hex(std::string_view hex);

// Writes the state and record files of a set of controllers whenever they
// changed. The controllers call save() after every write and disconnect.
class SimStateKeeper {
 public:
  SimStateKeeper(std::filesystem::path description, const std::vector<SimDevice>& devices);
  // Writes what changed since the last save; a failed write is said on
  // standard error and tried again at the next save.
  void save();

 private:
  struct Watched {
    std::string id;
    std::weak_ptr<class ControllerModel> model;
    std::weak_ptr<SecureController> secure;  // empty for a legacy controller
  };
  std::string state_text_now() const;
  // The document of one entry per controller still running, by id.
  nlohmann::ordered_json per_controller(const std::function<nlohmann::ordered_json(const ControllerModel&)>& entry) const;
  std::string record_text_now() const;
  std::string outputs_text_now() const;
  void write_if_changed(const std::filesystem::path& path, std::string text, std::string& last, const char* what);

  const std::filesystem::path state_path_;
  const std::filesystem::path record_path_;
  const std::filesystem::path outputs_path_;
  std::vector<Watched> watched_;
  std::mutex mutex_;  // one save at a time
  std::string last_state_;
  std::string last_record_;
  std::string last_outputs_;
};

}  // namespace zelvo::devsim
