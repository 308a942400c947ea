/*
 * Turns sets of controller ids into links that drop and come back while the simulation runs. The
 * watcher merges the ids of the link file with the drops due at the time since its start, and
 * hands the result to the link control as the complete new state, so an id left out means back in
 * range. That control changes just the devices whose state differs. The watcher reads once on its
 * creator's thread, then sleeps on its own thread until the folder, a drop time or the destructor
 * wakes it.
 */
#include "devsim/link_control.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace zelvo::devsim {

LinkControl::LinkControl(std::vector<SimDevice> devices) : devices_(std::move(devices)) {}

void LinkControl::set_out_of_range(const std::set<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (auto& device : devices_) {
    // A device without a control has no link to drop, so its id never enters out_.
    if (!device.control) continue;
    const bool out = ids.contains(device.id);
    // Acts on changes alone: with out_ holding "b" and ids holding "a", "a" goes out, "b" comes
    // back and the others keep their links. Repeating the same set drops nothing twice.
    if (out == out_.contains(device.id)) continue;
    auto faults = device.control->faults();
    if (out) {
      out_.insert(device.id);
      // The refusal is in place before the link drops, so a reconnect provoked by the drop already
      // meets it.
      faults.connect_error = kOutOfRangeError;
      device.control->set_faults(faults);
      device.control->drop_link();
      std::cerr << "[sim] " << device.id << " is out of range\n";
    } else {
      out_.erase(device.id);
      // Clears the error just when it is still the one set here; a different connect error put
      // there in the meantime stays.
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
    // Both positions are inclusive, hence the + 1: "  lamp-1 " has first 2 and last 7, giving the
    // 6 characters "lamp-1". Repeated ids collapse in the set.
    ids.insert(line.substr(first, last - first + 1));
  }
  return ids;
}

std::filesystem::path link_file_for(const std::filesystem::path& description) {
  auto file = description;
  // Appends to the whole name and keeps the extension: "sim.json" gives "sim.json.links".
  file += ".links";
  return file;
}

std::set<std::string> dropped_at(const std::vector<SimDevice>& devices, std::chrono::milliseconds since_start) {
  std::set<std::string> ids;
  for (const auto& device : devices) {
    for (const auto& drop : device.link_drops) {
      // The start counts as dropped and the end does not: a drop after 1000 ms of length 500 ms
      // holds from 1000 to 1499 and is over at 1500.
      if (since_start >= drop.after && since_start < drop.after + drop.length) ids.insert(device.id);
    }
  }
  return ids;
}

std::optional<std::chrono::milliseconds> next_drop_change(const std::vector<SimDevice>& devices,
                                                          std::chrono::milliseconds since_start) {
  std::optional<std::chrono::milliseconds> next;
  for (const auto& device : devices) {
    for (const auto& drop : device.link_drops) {
      for (const auto at : {drop.after, drop.after + drop.length}) {
        // Strictly later, since dropped_at already shows the new state at the boundary itself:
        // asked at 1000 about a drop from 1000 to 1500, this gives 1500. Accepting an equal time
        // would hand the watcher the same moment again.
        if (at > since_start && (!next || at < *next)) next = at;
      }
    }
  }
  return next;
}

LinkFileWatcher::LinkFileWatcher(std::filesystem::path file, std::shared_ptr<LinkControl> control,
                                 std::vector<SimDevice> devices, std::chrono::milliseconds period)
    : file_(std::move(file)), control_(std::move(control)), devices_(std::move(devices)), period_(period) {
  if (period_ > std::chrono::milliseconds::zero()) {
    // Watched before the first read, so a write between the two is not missed.
    // Every writer closes the file; plain modifications are left out, as the
    // folder often holds logs and traces written line by line.
    auto folder = file_.parent_path();
    // A bare file name has an empty parent path, which inotify could not watch.
    if (folder.empty()) folder = ".";
    folder_events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (folder_events_ >= 0 &&
        ::inotify_add_watch(folder_events_, folder.c_str(),
                            IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
      ::close(folder_events_);
      folder_events_ = -1;
    }
    stop_event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  read_now();
  // With a zero period both descriptors are still -1 and no thread starts; the read above has been
  // applied once all the same.
  if (period_ <= std::chrono::milliseconds::zero()) return;
  if (folder_events_ >= 0 && stop_event_ >= 0) {
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  } else {
    std::cerr << "[sim] " << file_.parent_path().string() << " cannot be watched; the link file is read every "
              << period_.count() << " ms\n";
    thread_ = std::jthread([this](std::stop_token stop) { poll_every_period(stop); });
  }
}

LinkFileWatcher::~LinkFileWatcher() {
  if (thread_.joinable()) {
    // The stop is requested before the event is raised, because poll does not notice a stop token;
    // the token alone wakes the thread when it waits in poll_every_period. The descriptors are
    // closed after the join, as the thread may use them until then.
    thread_.request_stop();
    if (stop_event_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stop_event_, &one, sizeof one);
    }
    thread_.join();
  }
  if (folder_events_ >= 0) ::close(folder_events_);
  if (stop_event_ >= 0) ::close(stop_event_);
}

std::chrono::milliseconds LinkFileWatcher::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

void LinkFileWatcher::watch(std::stop_token stop) {
  const auto name = file_.filename().string();
  alignas(inotify_event) char events[4096];
  while (!stop.stop_requested()) {
    int wait_ms = -1;
    if (const auto next = next_drop_change(devices_, elapsed())) {
      // With a change due at 500 ms and 480 ms elapsed this waits 21 ms; the extra millisecond
      // puts the wake-up past the change. The max covers a change that falls due between the two
      // clock readings, since a negative timeout would make poll wait without end.
      wait_ms = static_cast<int>(std::max<long long>(0, (*next - elapsed()).count()) + 1);
    }
    pollfd fds[2] = {{stop_event_, POLLIN, 0}, {folder_events_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (stop.stop_requested() || (ready > 0 && (fds[0].revents & POLLIN))) return;
    if (ready < 0 && errno != EINTR) {
      std::cerr << "[sim] watching " << file_.string() << " failed (" << std::strerror(errno)
                << "); the link file is read every " << period_.count() << " ms from now\n";
      // Carries on in the same thread, so the destructor's stop and join still reach it.
      return poll_every_period(stop);
    }
    bool ours = ready == 0;  // a drop begins or ends
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      // Empties the non-blocking descriptor before acting, so a burst of events leads to one read
      // of the file.
      for (;;) {
        const auto got = ::read(folder_events_, events, sizeof events);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          // After an overflow events are lost and the file may have been among them, so it counts
          // as a change. Events for other files in the folder are passed over.
          if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && name == event->name)) ours = true;
          // Records vary in size: the name follows the fixed part and len includes its padding.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    if (ours) read_now();
  }
}

void LinkFileWatcher::poll_every_period(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    // The predicate is never true, so the wait ends by the period or by the stop token; the mutex
    // guards no data and is there because the wait needs a lock.
    wake.wait_for(lock, stop, period_, [] { return false; });
    if (stop.stop_requested()) return;
    read_now();
  }
}

void LinkFileWatcher::read_now() { apply(elapsed()); }

void LinkFileWatcher::apply(std::chrono::milliseconds since_start) {
  // Usually the file is not there: a look at the folder costs less than opening it.
  std::error_code unknown;
  std::set<std::string> ids;
  // When the check itself fails, opening is tried anyway. A file that is missing or cannot be
  // opened yields no ids, which leaves the described drops alone in force.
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
