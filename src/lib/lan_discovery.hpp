#pragma once

// Controllers on the local network, found by their mDNS announcements: one
// bounded browse per call, nothing kept between calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/common/result.hpp"
#include "platform/mdns/browser.hpp"

namespace zelvo::lib {

inline constexpr const char* kControllerServiceType = "_zelvo-ctl._udp.local.";
inline constexpr std::uint64_t kDefaultDiscoveryTimeoutMs = 3000;
inline constexpr std::uint16_t kDefaultTcpPort = 5886;
inline constexpr std::uint16_t kDefaultUdpPort = 5885;

struct LanDevice {
  std::string name;
  std::optional<std::string> serial;
  std::string ip;
  std::vector<std::string> addresses;
  std::uint16_t tcp_port = kDefaultTcpPort;
  std::uint16_t udp_port = kDefaultUdpPort;
  std::string hostname;

  bool operator==(const LanDevice&) const = default;
};

// {name, serial, ip, addresses, tcpPort, udpPort, hostname}, in that order.
nlohmann::ordered_json to_json(const LanDevice& device);

// The TXT "tcp" value as a port: decimal, one optional leading "+", at most 65535;
// anything else (absent included) gives the default command-lane port.
std::uint16_t tcp_port_from_txt(const std::optional<std::string>& value);

// A resolved service as the record the front end receives; absent when it has no address.
std::optional<LanDevice> lan_device_from(const platform::mdns::ResolvedService& service);

struct DiscoveryDeps {
  std::function<Result<std::unique_ptr<platform::mdns::Browser>>()> open_browser = platform::mdns::open_system_browser;
  std::function<platform::mdns::Clock::time_point()> now = platform::mdns::Clock::now;
};

// Browses for at most `timeout_ms` and answers every controller that resolved to
// an address (one per instance name, the latest resolution), or sooner once one
// whose serial equals `expect_serial` ignoring ASCII case is found. Blocks its
// thread. Fails with "mDNS daemon: …" / "mDNS browse: …" when browsing cannot start.
// Where the controllers are simulated (a test's run), what they announce takes
// the place of a browse: set once at start, before any discovery.
using SimulatedNetwork = std::function<std::vector<LanDevice>()>;
void set_simulated_network(SimulatedNetwork network);
// The simulated announcements, when a simulation set them.
std::optional<std::vector<LanDevice>> simulated_announcements();

Result<std::vector<LanDevice>> discover_blocking(std::uint64_t timeout_ms, std::optional<std::string> expect_serial,
                                                 const DiscoveryDeps& deps = {});

}  // namespace zelvo::lib
