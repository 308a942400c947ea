#pragma once

// The simulated controllers a SimCentral starts with, described in JSON (the
// file named by ZELVO_SIM_DEVICES):
//
//   [{"kind": "legacy", "id": "sim-legacy-1", "name": "ZELVO-4F2A",
//     "model": "Brava Stage", "firmware": "2.4.1", "rssi": -58,
//     "advertiseService": true, "chunkSize": 180,
//     "wifi": {"joinMs": 3000, "keepsOldNetwork": false, "networks": [{"ssid": "Home", "rssi": -58, "secure": true, "password": "pw"}]}},
//    {"kind": "secure", "id": "sim-secure-1", "name": "ZELVO-5C1D",
//     "serial": "ZV-000123", "authModel": 3, "pairingMode": true, "chunkSize": 160,
//     "enrollmentSlots": 4, "enrollmentKeys": ["<64 hex digits>"], "openDataPlane": false,
//     "show": {"title": "Night"}, "files": {"/cues.json": {"cues": [1, 2]}}}]
//
// "kind" ("legacy" or "secure") and "id" are required; the other members
// default to those of LegacyControllerOptions and SecureControllerOptions.
// "files" and "show" (both kinds) hold text, or JSON that is kept written
// compact; "show" is the file "/show.json". "sdFiles" names the media on the SD
// card with their sizes: {"/ambient/wind.mp3": 482133}. A controller answers
// "replyLatencyMs" after a write (a legacy one 20 unless given, a secure one
// its Command requests, 0 unless given). An enrollment key listed
// here is one the controller already holds, so a test can give the application
// the same key.
//
// "faults" holds what goes wrong on its own while the application runs:
// "linkDrops": [{"afterMs": 20000, "forMs": 5000}] takes the controller out of
// range that long after the start, for that long (link_control.hpp), each
// entry once.
//
// Started from a file, the controllers keep what they keep in flash (name,
// files, enrollments, pairing window) in a state file beside it and start from
// it the next time, and record what they received (sim_state.hpp).

#include "platform/ble/sim_central.hpp"
#include "platform/common/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::devsim {

// The controller goes out of range `after` the start, for `length`.
struct LinkDrop {
  std::chrono::milliseconds after{};
  std::chrono::milliseconds length{};
};

struct SimDevice {
  std::string kind;
  std::string id;
  std::shared_ptr<platform::ble::SimPeripheralControl> control;
  // The controller itself (a LegacyController or a SecureController), for its
  // fault knobs and state.
  std::shared_ptr<platform::ble::SimPeripheralModel> model;
  // Writes the state and record files now; set for controllers started from a
  // file, for what reaches them on another road.
  std::function<void()> save_state{};
  std::vector<LinkDrop> link_drops{};
};

// Adds every described controller to `central`, or none when the description
// is invalid (the error names the entry and the member).
Result<std::vector<SimDevice>> add_sim_devices(std::string_view json_text, platform::ble::SimCentral& central);
Result<std::vector<SimDevice>> add_sim_devices_from_file(const std::filesystem::path& path,
                                                         platform::ble::SimCentral& central);

}  // namespace zelvo::devsim
