#pragma once

// The control lines of the window-less bridge: {"sim":{"device":"<id>", …}}
// turns the fault knobs of one simulated controller and its link, and
// {"sim":{"adapter":false|true}} (with a "device" or without) takes the radio's
// Bluetooth adapter away or brings it back, as a lost adapter is seen: every
// link drops, nothing is listed or connects until it is back, and then only
// what a new scan finds. Members, applied in this order (any together):
//   "adapter": false|true     the adapter goes or comes back (first of all)
//   "outOfRange": true|false  the controller leaves (or comes back in) range
//   "dropLink": true          it drops the link now (and may be reconnected)
//   "endStreams": true        every open notification stream ends, the link stays
//   "restart": true           it restarts: the link drops, what runs stops, a new boot
//   "radio": {…}              the link's faults, replaced whole: "writeResponseDelayMs",
//                             "writeError", "connectError", "subscribeError",
//                             "connectHangs", "discoveryHangs"
//   "faults": {…}             the controller's faults, replaced whole (a legacy one:
//                             "silent", "busy", "msgpackReplies", "endMarker",
//                             "statusBeforeData", "okBeforeData", "chunkIntervalMs",
//                             "refuseEnd", "refuseChunk", "cutAt" (byte offsets);
//                             a secure one: "silent", "resultCode", "wrongOpcode")
//   "once": {"command", "silent"|"latencyMs"|"refused"}  (or a list) a fault for the
//                             next command of that word only (a staged upload's
//                             word, "SAVE_FILE", on either kind: its first stage)
//   "received": true          answers what the controller received (legacy: the
//                             command texts; secure: the command names, a staged
//                             upload once by its word, "SAVE_FILE")
//   "reportsUptime": false|true  its status reports (amperage reads, LAN reports)
//                             leave out their uptime ("up"), or carry it again
//   "lan": {…}                its network side's faults, replaced whole: "silent"
//                             (the command lane takes requests, answers none; the
//                             live-output datagrams still arrive)
//   "outputs": true           answers the outputs its firmware has on, by number
//   "lanAddress": true        answers the address its network side listens on
//   "boot": true              answers the boot it reports now
//   "record": true            answers what its firmware recorded, in order, as the
//                             record file lists it ({"road", "command", "argument",
//                             "ok"}) but as it stands now, not as last saved
// The answer is null unless one of the last five asked for something.

#include <memory>
#include <vector>

#include "devsim/lan_twins.hpp"
#include "devsim/link_control.hpp"
#include "devsim/sim_devices.hpp"
#include "platform/ble/sim_central.hpp"
#include "platform/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::harness {

class SimKnobs {
 public:
  SimKnobs(std::vector<devsim::SimDevice> devices, std::shared_ptr<devsim::LinkControl> links,
           std::shared_ptr<platform::ble::SimCentral> radio, devsim::LanTwins* twins = nullptr);

  Result<platform::shell::Json> apply(const platform::shell::Json& sim);

 private:
  const devsim::SimDevice* find(const std::string& id) const;

  std::vector<devsim::SimDevice> devices_;
  std::shared_ptr<devsim::LinkControl> links_;
  std::shared_ptr<platform::ble::SimCentral> radio_;
  devsim::LanTwins* twins_ = nullptr;
};

}  // namespace zelvo::harness
