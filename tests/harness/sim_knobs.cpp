/*
 * Applies one control object to a simulated controller and answers with JSON. apply() checks the
 * device and adapter first, then works through the members in a fixed order: adapter, link,
 * restart, faults, model and network side, and last the queries. The helpers turn JSON into the
 * fault structs it sets. The links, radio, twins and controller models are shared with the rest of
 * the simulation, so a change made here acts on what is running.
 */
#include "harness/sim_knobs.hpp"

#include <chrono>
#include <string>

#include "devsim/legacy_controller.hpp"
#include "devsim/model/controller_model.hpp"
#include "devsim/secure_controller.hpp"
#include "devsim/secure_opcodes.hpp"

namespace zelvo::harness {
namespace {

using Json = platform::shell::Json;
using std::chrono::milliseconds;

// A missing key reads as zero milliseconds. A caller that must tell absent from zero checks for
// the key itself, as radio_faults() does.
milliseconds ms(const Json& j, const char* key) { return milliseconds(j.value(key, std::int64_t{0})); }

// A value that is no string counts as absent, so {"device":7} is treated like a line without a
// device.
std::optional<std::string> text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

platform::ble::SimFaults radio_faults(const Json& j) {
  // Starts from the defaults, so a fault that the object leaves out is reset: {"radio":{}} puts
  // the link back to its default faults.
  platform::ble::SimFaults f;
  if (j.contains("writeResponseDelayMs") && !j["writeResponseDelayMs"].is_null()) {
    f.write_response_delay = ms(j, "writeResponseDelayMs");
  }
  f.write_error = text(j, "writeError");
  f.connect_error = text(j, "connectError");
  f.subscribe_error = text(j, "subscribeError");
  f.connect_hangs = j.value("connectHangs", false);
  f.discovery_hangs = j.value("discoveryHangs", false);
  return f;
}

Result<std::vector<devsim::CommandFault>> command_faults(const Json& j) {
  std::vector<devsim::CommandFault> out;
  // A single object is wrapped in a list of one, so both forms take the same path. One entry
  // without a command fails the whole list before any of it is set; an empty list adds nothing.
  for (const auto& f : j.is_array() ? j : Json::array({j})) {
    auto command = f.is_object() ? text(f, "command") : std::nullopt;
    if (!command) return fail("\"once\" needs a \"command\"");
    out.push_back({*command, f.value("silent", false), ms(f, "latencyMs"), f.value("refused", false)});
  }
  return out;
}

}  // namespace

// The twins are held by plain pointer: null when there is no network side, and otherwise they must
// outlive this object.
SimKnobs::SimKnobs(std::vector<devsim::SimDevice> devices, std::shared_ptr<devsim::LinkControl> links,
                   std::shared_ptr<platform::ble::SimCentral> radio, devsim::LanTwins* twins)
    : devices_(std::move(devices)), links_(std::move(links)), radio_(std::move(radio)), twins_(twins) {}

// Returns a pointer into devices_, or null for an unknown id. With a repeated id the first entry
// wins.
const devsim::SimDevice* SimKnobs::find(const std::string& id) const {
  for (const auto& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

Result<Json> SimKnobs::apply(const Json& sim) {
  const auto id = text(sim, "device");
  auto adapter = sim.find("adapter");
  // The adapter's type and the device's id are checked before the adapter is touched, so a line
  // refused by these checks changes nothing. A failure further down leaves the members before it
  // applied.
  if (adapter != sim.end() && !adapter->is_boolean()) return fail("\"adapter\" is true or false");
  if (!id && adapter == sim.end()) return fail("a control line needs a \"device\" or an \"adapter\"");
  if (id && !find(*id)) return fail("no simulated controller " + *id);
  if (adapter != sim.end()) radio_->set_adapter_present(adapter->get<bool>());
  // A line for the adapter alone ends here, and its other members are not looked at.
  if (!id) return Json(nullptr);
  const auto* device = find(*id);
  if (!device) return fail("no simulated controller " + *id);
  // A cast to the wrong kind gives null, so the blocks below act on whichever pointer is set.
  auto legacy = std::dynamic_pointer_cast<devsim::LegacyController>(device->model);
  auto secure = std::dynamic_pointer_cast<devsim::SecureController>(device->model);

  if (auto it = sim.find("outOfRange"); it != sim.end()) {
    // Changes a copy of the whole set and writes it back, which keeps the other controllers' ids
    // in it.
    auto out = links_->out_of_range();
    if (it->get<bool>()) {
      out.insert(*id);
    } else {
      out.erase(*id);
    }
    links_->set_out_of_range(out);
  }
  if (sim.value("dropLink", false)) device->control->drop_link();
  if (sim.value("endStreams", false)) device->control->end_streams();
  if (sim.value("restart", false)) {
    if (legacy) legacy->restart();
    if (secure) secure->restart();
  }
  if (auto it = sim.find("radio"); it != sim.end()) device->control->set_faults(radio_faults(*it));
  if (auto it = sim.find("faults"); it != sim.end()) {
    const auto& f = *it;
    if (legacy) {
      devsim::LegacyFaults faults;
      faults.silent = f.value("silent", false);
      faults.busy = f.value("busy", false);
      faults.msgpack_replies = f.value("msgpackReplies", false);
      faults.end_marker = f.value("endMarker", false);
      faults.status_before_data = f.value("statusBeforeData", false);
      faults.ok_before_data = f.value("okBeforeData", false);
      faults.chunk_interval = ms(f, "chunkIntervalMs");
      faults.refuse_end = f.value("refuseEnd", false);
      if (f.contains("refuseChunk") && !f["refuseChunk"].is_null()) faults.refuse_chunk = f["refuseChunk"].get<std::size_t>();
      if (f.contains("cutAt")) faults.cut_at = f["cutAt"].get<std::vector<std::size_t>>();
      legacy->set_faults(faults);
    }
    if (secure) {
      devsim::SecureFaults faults;
      faults.silent = f.value("silent", false);
      faults.wrong_opcode = f.value("wrongOpcode", false);
      if (f.contains("resultCode")) faults.result_code = f["resultCode"].get<std::uint8_t>();
      secure->set_faults(faults);
    }
  }
  if (auto it = sim.find("once"); it != sim.end()) {
    auto added = command_faults(*it);
    if (!added) return fail(added.error());
    if (legacy) {
      // Adds to the present faults instead of replacing them, so a "once" in the same line as
      // "faults" joins the set just made. It has to come after that block, which starts from a
      // fresh struct.
      auto faults = legacy->faults();
      faults.once.insert(faults.once.end(), added->begin(), added->end());
      legacy->set_faults(faults);
    }
    if (secure) {
      auto faults = secure->faults();
      for (auto fault : *added) {
        // A staged upload is one command to the page: its fault goes to the begin frame.
        if (fault.command == "SET_SHOW" || fault.command == "SAVE_FILE" || fault.command == "PROG_UPLOAD") {
          fault.command += "_BEGIN";
        }
        faults.once.push_back(std::move(fault));
      }
      secure->set_faults(faults);
    }
  }
  if (auto it = sim.find("reportsUptime"); it != sim.end()) {
    if (!it->is_boolean()) return fail("\"reportsUptime\" is true or false");
    if (legacy) legacy->model()->set_reports_uptime(it->get<bool>());
    if (secure) secure->model()->set_reports_uptime(it->get<bool>());
  }
  if (auto it = sim.find("lan"); it != sim.end()) {
    if (!twins_ || !it->is_object()) return fail("\"lan\" needs a network side and an object");
    devsim::LanFaults faults;
    faults.silent = it->value("silent", false);
    if (!twins_->set_faults(*id, faults)) return fail(*id + " has no network side");
  }
  // From here on a member asks a question, and the first one that is true returns: a line with
  // both "outputs" and "boot" answers the outputs.
  if (sim.value("outputs", false)) {
    const auto& model = legacy ? legacy->model() : secure->model();
    Json on = Json::array();
    for (const auto& [number, state] : model->outputs().outputs) {
      // An output that was switched off can stay in the map as false, so its state is tested and
      // not just its presence.
      if (state) on.push_back(number);
    }
    return on;
  }
  if (sim.value("lanAddress", false)) {
    if (!twins_) return Json(nullptr);
    // A controller that is not found on the network answers null, as does a simulation without
    // twins.
    for (const auto& twin : twins_->on_network()) {
      if (twin.id == *id) return Json(twin.address);
    }
    return Json(nullptr);
  }
  if (sim.value("received", false)) {
    Json list = Json::array();
    if (legacy) {
      for (const auto& c : legacy->commands()) list.push_back(c);
    }
    if (secure) {
      for (const auto& f : secure->received()) {
        const auto name = devsim::secure_command_name(f.op);
        if (!name) {
          // An opcode without a name is listed by its number, so that it still shows in the
          // answer.
          list.push_back(std::to_string(f.op));
          continue;
        }
        // A staged upload is one command to the page: named once, by its begin frame.
        std::string word(*name);
        if (word.ends_with("_CHUNK") || word.ends_with("_END") || word.ends_with("_CANCEL")) continue;
        // "SAVE_FILE_BEGIN" loses its last six characters and is listed as "SAVE_FILE", the same
        // word that "once" takes.
        if (word.ends_with("_BEGIN")) word.resize(word.size() - std::string_view("_BEGIN").size());
        list.push_back(word);
      }
    }
    return list;
  }
  if (sim.value("record", false)) {
    const auto& model = legacy ? legacy->model() : secure->model();
    Json list = Json::array();
    for (const auto& r : model->record()) {
      list.push_back({{"road", devsim::road_name(r.road)}, {"command", r.name}, {"argument", r.argument}, {"ok", r.ok}});
    }
    return list;
  }
  if (sim.value("boot", false)) {
    if (legacy) return Json(legacy->model()->boot());
    if (secure) return Json(secure->model()->boot());
  }
  return Json(nullptr);
}

}  // namespace zelvo::harness
