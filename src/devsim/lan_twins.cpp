/*
 * Runs a network controller on a loopback address for each secure controller that can get one, all
 * on a single asio context with one thread of its own. The constructor builds options per device,
 * start_at tries addresses until one takes, and restart_twin later replaces a running controller
 * by a new one elsewhere with the same options and faults. Four vectors in Impl share one index
 * per twin and are guarded by its mutex once the constructor is done. Two file readers at the end
 * poll a text file on their own threads and turn its lines into moves, swaps and fault settings.
 */
#include "devsim/lan_twins.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "devsim/secure_controller.hpp"
#include "lan_client/keys.hpp"

namespace zelvo::devsim {

namespace {

// A loopback address other than 127.0.0.1 (which other programs of this
// machine listen on) and other than the network's own address and broadcast.
std::string drawn_address(std::mt19937& random) {
  std::uniform_int_distribution<int> second(1, 254), third(0, 255), fourth(1, 254);
  return "127." + std::to_string(second(random)) + "." + std::to_string(third(random)) + "." +
         std::to_string(fourth(random));
}

// The number of outputs the controller declares, 8 when it declares none.
std::size_t outputs_of(const ControllerModel& model) {
  auto text = model.file("/controller.json");
  if (!text) return 8;
  // Parsing without exceptions gives a discarded value for broken text, which is no object and so
  // ends in the default of 8. A missing key reads as null for the same result; an empty array
  // counts as none declared.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  const auto* outputs = doc.is_object() ? &doc["peripherals"]["outputs"] : nullptr;
  return outputs && outputs->is_array() && !outputs->empty() ? outputs->size() : 8;
}

// Falls back when the file is missing, is not JSON, or holds a serial that is not a string; the
// constructor passes the device id for that.
std::string serial_of(const ControllerModel& model, const std::string& fallback) {
  auto text = model.file("/system.json");
  auto doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (doc.is_object() && doc.contains("serial") && doc["serial"].is_string()) return doc["serial"].get<std::string>();
  return fallback;
}

// A thread that calls `read` every `period` until it is stopped.
std::jthread reading_every(std::chrono::milliseconds period, std::function<void()> read) {
  return std::jthread([period, read = std::move(read)](std::stop_token stop) {
    // Woken at once when asked to stop, rather than after a whole period.
    std::mutex mutex;
    // The _any variant is needed for the wait that takes a stop token. Its predicate stays false,
    // so a spurious wakeup does not cause an early read: the loop body runs after a full period,
    // and a stop request ends the loop.
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) read();
  });
}

}  // namespace

struct LanTwins::Impl {
  asio::io_context context;
  // Keeps run() from returning while no controller has work pending, as before the first one
  // starts; the destructor lets go of it.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  mutable std::mutex mutex;
  // Entry i here, in started_with, in models and in faults is the same twin. An entry is added to
  // all four or to none, and moving a twin changes entries in place, so an index stays good.
  std::vector<LanTwin> twins;
  // What each twin was started with, to start it again elsewhere.
  std::vector<LanControllerOptions> started_with;
  std::vector<std::shared_ptr<ControllerModel>> models;
  std::vector<LanFaults> faults;
  std::mt19937 random{std::random_device{}()};
  int attempts = 32;

  // A controller listening at a free address; none when every attempt found the address taken.
  std::shared_ptr<LanController> start_at(LanControllerOptions& lan, std::string& address, const std::vector<std::string>& first,
                                          std::size_t& given, std::string& last_error) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      // `given` belongs to the caller and counts on across calls: with two addresses listed and
      // the first one taken, the first device gets the second, and the next device starts with a
      // drawn one.
      address = given < first.size() ? first[given++] : drawn_address(random);
      // Written into the caller's options, so a stored entry of started_with carries the address
      // tried last; the next start overwrites it.
      lan.bind_address = address;
      auto controller = std::make_shared<LanController>(context.get_executor(), lan);
      if (auto ok = controller->start(); ok) return controller;
      else last_error = ok.error();
    }
    return nullptr;
  }
};

LanTwins::LanTwins(const std::vector<SimDevice>& devices, LanTwinOptions options) : impl_(std::make_unique<Impl>()) {
  // The thread runs before any controller is made, held open by the work guard. It captures the
  // context's address, which stays put because Impl lives on the heap.
  impl_->thread = std::thread([context = &impl_->context] { context->run(); });
  impl_->attempts = options.attempts;
  auto& random = impl_->random;
  std::size_t given = 0;
  for (const auto& device : devices) {
    auto secure = std::dynamic_pointer_cast<SecureController>(device.model);
    if (!secure) continue;
    const auto& model = secure->model();

    // Until the application sets a key over Bluetooth, one nobody holds.
    lan_client::Key unset{};
    // Each draw gives 32 bits, of which the cast keeps the low eight.
    for (auto& byte : unset) byte = static_cast<std::uint8_t>(random());
    // A weak pointer, so that the callback stored in the network side does not keep the Bluetooth
    // controller alive.
    std::weak_ptr<SecureController> weak = secure;
    LanControllerOptions lan;
    lan.tcp_port = options.tcp_port;
    lan.udp_port = options.udp_port;
    lan.provision_port = options.provision_port;
    lan.serial = serial_of(*model, device.id);
    lan.outputs = outputs_of(*model);
    lan.shared_model = model;
    // Off the network nothing reaches it: no frame opens while it has not joined.
    lan.key_source = [weak, unset] {
      // The key is looked up at each call instead of being copied once, so a key set or a network
      // joined later counts without a restart. A missing controller, no WiFi, no key and a key
      // that does not decode all give `unset`.
      auto controller = weak.lock();
      if (!controller || !controller->model()->wifi_connected()) return unset;
      auto text = controller->state().lan_key;
      auto key = text ? lan_client::decode_key(*text) : Result<lan_client::Key>(fail("no key"));
      return key ? *key : unset;
    };
    lan.after_request = device.save_state;

    std::string address;
    std::string last_error;
    auto started = impl_->start_at(lan, address, options.addresses, given, last_error);
    if (!started) {
      std::cerr << "[sim] " << device.id << " has no network side: " << last_error << '\n';
      // Leaves before any of the four vectors grows, which keeps their indexes in step.
      continue;
    }
    // Told to the model after the start succeeded, since the address is not settled until then.
    model->set_station_address(address);
    impl_->twins.push_back({device.id, address, std::move(started), lan.serial});
    impl_->started_with.push_back(lan);
    impl_->models.push_back(model);
    impl_->faults.emplace_back();
  }
}

bool LanTwins::set_faults(const std::string& id, const LanFaults& faults) {
  std::lock_guard lock(impl_->mutex);
  const auto found = std::find_if(impl_->twins.begin(), impl_->twins.end(), [&](const LanTwin& twin) { return twin.id == id; });
  if (found == impl_->twins.end()) return false;
  // Kept as well as applied: restart_twin hands this copy to the controller that replaces the
  // present one.
  impl_->faults[static_cast<std::size_t>(found - impl_->twins.begin())] = faults;
  found->controller->set_faults(faults);
  return true;
}

namespace {

// The first of `wanted` the controller can listen at; every other address is drawn.
std::optional<std::string> restart_twin(LanTwins::Impl& impl, std::size_t index, const std::vector<std::string>& wanted,
                                        bool stopped = false) {
  // Callers hold the mutex. `stopped` is for swap, which has already stopped the old controller;
  // otherwise it is stopped here, before the new one tries to listen.
  auto& twin = impl.twins[index];
  if (!stopped) twin.controller->stop();
  std::string address;
  std::string last_error;
  std::shared_ptr<LanController> started;
  if (wanted.empty()) {
    std::size_t given = 0;
    started = impl.start_at(impl.started_with[index], address, wanted, given, last_error);
  } else {
    // A wanted address is the only one tried (another would not be what was
    // asked), a few times: the one who held it may take a moment to let go.
    const int attempts = impl.attempts;
    // With a single attempt start_at uses the wanted address and has no turn left to draw a random
    // one. `given` goes back to 0 in each round, so all 20 rounds try that same address, with 19
    // pauses of 50 ms, 950 ms in all, between them.
    impl.attempts = 1;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::size_t given = 0;
      started = impl.start_at(impl.started_with[index], address, wanted, given, last_error);
    }
    impl.attempts = attempts;
  }
  // The entry keeps its old address and its stopped controller, so the indexes still match and a
  // later move can start it again.
  if (!started) {
    std::cerr << "[sim] " << twin.id << " could not move its network side: " << last_error << '\n';
    return std::nullopt;
  }
  // Set before the new controller takes its place in the twin, so nobody who gets it from there
  // sees it without its faults.
  started->set_faults(impl.faults[index]);
  impl.models[index]->set_station_address(address);
  twin.address = address;
  twin.controller = std::move(started);
  std::cerr << "[sim] " << twin.id << " answers on the network at " << address << " now\n";
  return address;
}

std::optional<std::size_t> index_of(const LanTwins::Impl& impl, const std::string& id) {
  const auto found = std::find_if(impl.twins.begin(), impl.twins.end(), [&](const LanTwin& twin) { return twin.id == id; });
  if (found == impl.twins.end()) return std::nullopt;
  return static_cast<std::size_t>(found - impl.twins.begin());
}

}  // namespace

std::optional<std::string> LanTwins::move(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  auto index = index_of(*impl_, id);
  if (!index) return std::nullopt;
  return restart_twin(*impl_, *index, {});
}

std::optional<std::string> LanTwins::move_to(const std::string& id, const std::string& address) {
  std::lock_guard lock(impl_->mutex);
  auto index = index_of(*impl_, id);
  if (!index) return std::nullopt;
  return restart_twin(*impl_, *index, {address});
}

bool LanTwins::swap(const std::string& a, const std::string& b) {
  std::shared_ptr<LanController> side_a;
  std::shared_ptr<LanController> side_b;
  std::string address_a;
  std::string address_b;
  {
    std::lock_guard lock(impl_->mutex);
    auto first = index_of(*impl_, a);
    auto second = index_of(*impl_, b);
    // An id paired with itself is refused, as there is nothing to trade.
    if (!first || !second || *first == *second) return false;
    side_a = impl_->twins[*first].controller;
    side_b = impl_->twins[*second].controller;
    address_a = impl_->twins[*first].address;
    address_b = impl_->twins[*second].address;
  }
  // Both let go of their addresses before either takes the other's; stopped
  // outside the lock, which the network side's own thread may be waiting for.
  side_a->stop();
  side_b->stop();
  std::lock_guard lock(impl_->mutex);
  auto first = index_of(*impl_, a);
  auto second = index_of(*impl_, b);
  if (!first || !second) return false;
  const bool moved_a = restart_twin(*impl_, *first, {address_b}, true).has_value();
  // Worked out on its own line and not behind an &&, so b is started again even when a could not
  // be.
  const bool moved_b = restart_twin(*impl_, *second, {address_a}, true).has_value();
  return moved_a && moved_b;
}

std::vector<LanTwin> LanTwins::on_network() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LanTwin> joined;
  for (std::size_t i = 0; i < impl_->twins.size(); ++i) {
    // The returned entries are copies, but each shares its controller with the twin; a later move
    // leaves the copy with the old address and the stopped controller.
    if (impl_->models[i]->wifi_connected()) joined.push_back(impl_->twins[i]);
  }
  return joined;
}

LanMoveFile::LanMoveFile(std::filesystem::path file, LanTwins& twins, std::chrono::milliseconds period)
    : file_(std::move(file)), twins_(twins) {
  // Lines already in the file are carried out here, on the caller's thread, before the polling
  // thread exists. That thread is the last member, so it is stopped and joined before the fields
  // it reads are destroyed.
  read_now();
  thread_ = reading_every(period, [this] { read_now(); });
}

void LanMoveFile::read_now() {
  std::ifstream in(file_);
  if (!in) return;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    // For a line left empty the search gives npos, and npos + 1 is 0, so the erase does nothing
    // harmful. The \r takes care of files with Windows line ends.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty()) lines.push_back(line);
  }
  // Counts lines that are not blank: with 3 done and 5 in the file, the ones at index 3 and 4 are
  // run. A line that fails counts as done too, and a shortened file does nothing until it grows
  // past the count.
  for (; carried_out_ < lines.size(); ++carried_out_) {
    std::istringstream words(lines[carried_out_]);
    std::string first, second, third;
    words >> first >> second >> third;
    // Without a second id, "swap" is taken as the id of a controller like any other first word.
    if (first == "swap" && !third.empty()) {
      if (!twins_.swap(second, third)) std::cerr << "[sim] could not swap " << second << " and " << third << '\n';
    } else if (!second.empty()) {
      twins_.move_to(first, second);
    } else {
      twins_.move(first);
    }
  }
}

std::filesystem::path lan_faults_file_for(const std::filesystem::path& description) {
  auto file = description;
  // Appends to the whole name and keeps the extension: "sims.json" gives "sims.json.lan-faults".
  file += ".lan-faults";
  return file;
}

LanFaultsFile::LanFaultsFile(std::filesystem::path file, LanTwins& twins, std::chrono::milliseconds period)
    : file_(std::move(file)), twins_(twins) {
  read_now();
  thread_ = reading_every(period, [this] { read_now(); });
}

void LanFaultsFile::read_now() {
  std::ifstream in(file_);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // A missing file reads as empty text. Unchanged text ends here, so faults set by other means are
  // not overwritten at every period.
  if (text.str() == last_) return;
  last_ = text.str();
  std::map<std::string, LanFaults> wanted;
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    std::string id;
    if (!(words >> id)) continue;
    // An id without knobs still gets an entry with all of them off, and several lines for one id
    // add up.
    auto& faults = wanted[id];
    for (std::string knob; words >> knob;) {
      if (knob == "silent") faults.silent = true;
      else if (knob == "ota-stays-active") faults.ota_stays_active = true;
      else std::cerr << "[sim] " << file_.string() << ": no LAN knob \"" << knob << "\" (" << id << ")\n";
    }
  }
  // Ids named last time but not now go back to defaults. Twins the file has not named are left as
  // they are.
  for (const auto& id : named_) {
    if (!wanted.contains(id)) twins_.set_faults(id, {});
  }
  named_.clear();
  for (const auto& [id, faults] : wanted) {
    twins_.set_faults(id, faults);
    named_.push_back(id);
  }
}

LanTwins::~LanTwins() {
  std::lock_guard lock(impl_->mutex);
  // The controllers stop while their context still runs, and are released before it goes.
  for (auto& twin : impl_->twins) twin.controller->stop();
  impl_->twins.clear();
  impl_->work.reset();
  // Makes run() return even with handlers left over, so the join below cannot hang on them; a
  // std::thread still joinable when destroyed would end the program.
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::vector<LanTwin>& LanTwins::twins() const { return impl_->twins; }

}  // namespace zelvo::devsim
