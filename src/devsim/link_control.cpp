#include "devsim/link_control.hpp"

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <sstream>

namespace zelvo::devsim {

LinkControl::LinkControl(std::vector<SimDevice> devices) : devices_(std::move(devices)) {}

void LinkControl::set_out_of_range(const std::set<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (auto& device : devices_) {
    if (!device.control) continue;
    const bool out = ids.contains(device.id);
    if (out == out_.contains(device.id)) continue;
    auto faults = device.control->faults();
    if (out) {
      out_.insert(device.id);
      faults.connect_error = kOutOfRangeError;
      device.control->set_faults(faults);
      device.control->drop_link();
      std::cerr << "[sim] " << device.id << " is out of range\n";
    } else {
      out_.erase(device.id);
      if (faults.connect_error == kOutOfRangeError) faults.connect_error.reset();
      device.control->set_faults(faults);
      std::cerr << "[sim] " << device.id << " is back in range\n";
    }
  }
}

std::set<std::string> LinkControl::out_of_range() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::set<std::string> parse_link_file(const std::string& text) {
  std::set<std::string> ids;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    ids.insert(line.substr(first, last - first + 1));
  }
  return ids;
}

std::filesystem::path link_file_for(const std::filesystem::path& description) {
  auto file = description;
  file += ".links";
  return file;
}

std::set<std::string> dropped_at(const std::vector<SimDevice>& devices, std::chrono::milliseconds since_start) {
  std::set<std::string> ids;
  for (const auto& device : devices) {
    for (const auto& drop : device.link_drops) {
      if (since_start >= drop.after && since_start < drop.after + drop.length) ids.insert(device.id);
    }
  }
  return ids;
}

LinkFileWatcher::LinkFileWatcher(std::filesystem::path file, std::shared_ptr<LinkControl> control,
                                 std::vector<SimDevice> devices, std::chrono::milliseconds period)
    : file_(std::move(file)), control_(std::move(control)), devices_(std::move(devices)), period_(period) {
  read_now();
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait_for(lock, stop, period_, [] { return false; });
      if (stop.stop_requested()) return;
      read_now();
    }
  });
}

void LinkFileWatcher::read_now() {
  apply(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_));
}

void LinkFileWatcher::apply(std::chrono::milliseconds since_start) {
  // Read ten times a second in every run with the simulated radio, the file is
  // usually not there: a look at the directory costs far less than opening it.
  std::error_code unknown;
  std::set<std::string> ids;
  if (std::filesystem::exists(file_, unknown) || unknown) {
    std::ifstream in(file_);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    ids = parse_link_file(text.str());
  }
  ids.merge(dropped_at(devices_, since_start));
  control_->set_out_of_range(ids);
}

}  // namespace zelvo::devsim
