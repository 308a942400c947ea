#pragma once

// An mDNS network of the test's own: a system bus (unless one answers), an
// Avahi daemon inside a network namespace the sandbox creates, so that no
// multicast ever leaves on the machine's real interfaces, and on request a
// second namespace joined by a veth pair that plays a controller on another
// host, with its own bus and daemon in a private mount namespace. Clients of the
// normal namespace reach the first daemon through the system bus.
//
// Every process started is recorded by id and only those are stopped; the
// namespaces go with the sandbox. One sandbox runs at a time on the machine (a
// lock file serialises test processes).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/result.hpp"

namespace zelvo::testing {

struct Publication {
  std::string name{};
  std::string type = "_zelvo-ctl._udp";
  std::uint16_t port = 5886;
  std::vector<std::string> txt{};  // "key=value" or "key"
};

class AvahiSandbox {
 public:
  // The running sandbox, or why it cannot run here (a reason to skip).
  static Result<std::unique_ptr<AvahiSandbox>> start();
  ~AvahiSandbox();
  AvahiSandbox(const AvahiSandbox&) = delete;
  AvahiSandbox& operator=(const AvahiSandbox&) = delete;

  // Publishes on the sandbox's own host and waits until the daemon confirms
  // every one (they probe for their names side by side).
  Status publish(const std::vector<Publication>& publications);
  // Withdraws every publication made by publish() (the remote host's stay).
  void unpublish_all();

  // Stops the sandbox's own daemon (the remote host's keeps running), as when
  // the system's mDNS service goes away.
  void stop_daemon();

  // The second host: namespace, veth pair, bus and daemon. Idempotent.
  Status start_remote_host();
  Status publish_remote(const Publication& publication);

  static constexpr const char* kHostName = "mdns-host-a";
  static constexpr const char* kRemoteHostName = "mdns-host-b";
  static constexpr const char* kLocalVethAddress = "10.213.0.1";
  static constexpr const char* kRemoteVethAddress = "10.213.0.2";

 private:
  AvahiSandbox() = default;
  Status bring_up();
  Status publish_with(const std::vector<std::string>& prefix, const std::vector<Publication>& publications,
                      std::vector<pid_t>& into);

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  std::string ns_local_;
  std::string ns_remote_;
  bool ns_local_made_ = false;
  bool ns_remote_made_ = false;
  bool bus_ours_ = false;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  pid_t remote_host_ = -1;
  int publications_made_ = 0;
  std::vector<pid_t> publishers_;
  std::vector<pid_t> remote_publishers_;
};

}  // namespace zelvo::testing
