/*
 * Browses for controllers over mDNS until a deadline passes or a wanted serial turns up. Each
 * resolved service becomes a record, with its port taken from the TXT data, and the records are
 * gathered in a map by name. Browser and clock are passed in, so both can be replaced. The
 * simulated network is a separate process-wide hook that the browse itself does not consult; a
 * caller has to ask for it first.
 */
#include "lib/lan_discovery.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "platform/log/log.hpp"

namespace zelvo::lib {
namespace {

namespace mdns = platform::mdns;
namespace log = platform::log;

constexpr std::string_view kTag = "mdns";
constexpr std::string_view kSerialPrefix = "zelvo-";

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_serial(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

}  // namespace

nlohmann::ordered_json to_json(const LanDevice& device) {
  nlohmann::ordered_json json;
  json["name"] = device.name;
  // A device without a serial still gets the key, with null as its value.
  json["serial"] = device.serial ? nlohmann::ordered_json(*device.serial) : nlohmann::ordered_json(nullptr);
  json["ip"] = device.ip;
  json["addresses"] = device.addresses;
  json["tcpPort"] = device.tcp_port;
  json["udpPort"] = device.udp_port;
  json["hostname"] = device.hostname;
  return json;
}

// "+6000" gives 6000 and "05886" gives 5886, while "+", "60a" and "70000" all give the default.
std::uint16_t tcp_port_from_txt(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kDefaultTcpPort;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultTcpPort;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultTcpPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value is at most 65535 before the next one and 655359 after
    // it, which cannot overflow 32 bits however long the text is.
    if (port > std::numeric_limits<std::uint16_t>::max()) return kDefaultTcpPort;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<LanDevice> lan_device_from(const mdns::ResolvedService& service) {
  // IPv4 first; within a family the browser's order stays.
  std::vector<mdns::Address> sorted = service.addresses;
  // The partition must be stable to keep that order: v6 A, v4 B, v6 C, v4 D becomes B, D, A, C,
  // and B is then the device's main address.
  std::stable_partition(sorted.begin(), sorted.end(),
                        [](const mdns::Address& a) { return a.family == mdns::Family::ipv4; });
  if (sorted.empty()) return std::nullopt;
  LanDevice device;
  // The instance name ends at the first dot: "zelvo-AB12._zelvo-ctl._udp.local." gives the name
  // "zelvo-AB12" and the serial "AB12". Without a dot the whole name is kept, and without the
  // prefix the serial stays absent.
  device.name = service.fullname.substr(0, service.fullname.find('.'));
  if (device.name.starts_with(kSerialPrefix)) device.serial = device.name.substr(kSerialPrefix.size());
  for (const auto& address : sorted) device.addresses.push_back(address.text);
  device.ip = device.addresses.front();
  device.tcp_port = tcp_port_from_txt(service.txt_text("tcp"));
  device.udp_port = kDefaultUdpPort;
  device.hostname = service.hostname;
  return device;
}

Result<std::vector<LanDevice>> discover_blocking(std::uint64_t timeout_ms, std::optional<std::string> expect_serial,
                                                 const DiscoveryDeps& deps) {
  auto browser = deps.open_browser();
  if (!browser) return fail("mDNS daemon: " + browser.error());
  auto events = (*browser)->browse(kControllerServiceType);
  if (!events) return fail("mDNS browse: " + events.error());

  const auto start = deps.now();
  using Ms = std::chrono::milliseconds;
  // The milliseconds left before the clock's largest time point. A longer time-out would overflow
  // the deadline computed below, so it is refused first.
  const auto room = std::chrono::duration_cast<Ms>(mdns::Clock::time_point::max() - start).count();
  if (timeout_ms > static_cast<std::uint64_t>(room)) {
    (*browser)->shutdown();
    return fail("mDNS browse: a time-out of " + std::to_string(timeout_ms) + " ms is too long");
  }
  const auto deadline = start + Ms(timeout_ms);
  const auto elapsed_ms = [&] {
    return std::to_string(std::chrono::duration_cast<Ms>(deps.now() - start).count());
  };

  log::out(kTag, std::string("browse ") + kControllerServiceType + " for up to " + std::to_string(timeout_ms) +
                     " ms, want=" + (expect_serial ? *expect_serial : "<any>"));

  std::map<std::string, LanDevice> found;
  bool stopped_early = false;
  while (deps.now() < deadline) {
    auto next = (*events)->next_until(deadline);
    // Anything but an event ends the browse; events other than a resolved service are skipped.
    if (next.kind != mdns::Next::Kind::event) break;
    if (next.event.kind != mdns::BrowseEvent::Kind::resolved || !next.event.service) continue;
    const auto& service = *next.event.service;
    auto device = lan_device_from(service);
    if (!device) {
      log::out(kTag, "  " + service.fullname + " resolved with NO address — skipped");
      continue;
    }
    log::out(kTag, "  + " + device->name + " serial=" + device->serial.value_or("-") + " ip=" + device->ip +
                       " tcp=" + std::to_string(device->tcp_port) + " host=" + device->hostname + " addrs=[" +
                       join(device->addresses, " ") + "] (" + elapsed_ms() + " ms)");
    const std::string name = device->name;
    // The name is copied beforehand because the device is moved in this same call. A later
    // resolution replaces the earlier one, and the map leaves the answer sorted by name.
    found.insert_or_assign(name, std::move(*device));
    // Without an expected serial this is never true, and the browse goes on to its deadline.
    if (expect_serial && std::any_of(found.begin(), found.end(), [&](const auto& entry) {
          return entry.second.serial && same_serial(*entry.second.serial, *expect_serial);
        })) {
      stopped_early = true;
      break;
    }
  }
  (*browser)->shutdown();

  std::vector<LanDevice> devices;
  std::vector<std::string> listed;
  for (auto& [name, device] : found) {
    // The log text must be built before the next line moves the device away.
    listed.push_back(device.serial.value_or(device.name) + "@" + device.ip);
    devices.push_back(std::move(device));
  }
  log::out(kTag, "done in " + elapsed_ms() + " ms" +
                     (stopped_early ? " (stopped early on match — list is partial)" : "") + " — " +
                     std::to_string(devices.size()) + " device(s): " + (listed.empty() ? "none" : join(listed, ", ")));
  return devices;
}

namespace {
// Held without a lock, so it has to be set before other threads read it.
SimulatedNetwork& simulated_network() {
  static SimulatedNetwork network;
  return network;
}
}  // namespace

void set_simulated_network(SimulatedNetwork network) { simulated_network() = std::move(network); }

std::optional<std::vector<LanDevice>> simulated_announcements() {
  const auto& network = simulated_network();
  // Absent means that nothing is simulated; an empty list is a simulation in which no controller
  // answers.
  if (!network) return std::nullopt;
  return network();
}

}  // namespace zelvo::lib
