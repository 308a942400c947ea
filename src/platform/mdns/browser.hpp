#pragma once

// A multicast DNS (DNS-SD) service browser as discovery needs it: browse one
// service type and receive every resolution of its instances, with the host,
// addresses and TXT properties. Each browser is independent; nothing is shared
// between two of them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::platform::mdns {

using Clock = std::chrono::steady_clock;

enum class Family { ipv4, ipv6 };

struct Address {
  Family family = Family::ipv4;
  std::string text;            // standard text form (RFC 5952 for IPv6), never a scope suffix
  std::uint32_t scope_id = 0;  // interface index of a link-local IPv6 address, else 0

  bool operator==(const Address&) const = default;
};

struct TxtProperty {
  std::string key;
  std::optional<Bytes> value;  // absent for a key without "="
};

struct ResolvedService {
  std::string fullname;  // "<instance>.<type>.<domain>.", the instance unescaped
  std::string hostname;  // target of the service record, as the browser reports it
  std::uint16_t port = 0;
  std::vector<Address> addresses;
  std::vector<TxtProperty> txt;

  // The first property whose key equals `key` ignoring ASCII case, as text: a
  // property without a value, or whose value is not UTF-8, reads as "". Absent
  // when no key matches.
  std::optional<std::string> txt_text(std::string_view key) const;
};

struct BrowseEvent {
  enum class Kind { found, resolved, removed, all_for_now };
  Kind kind = Kind::found;
  std::string fullname;
  std::optional<ResolvedService> service;  // set for Kind::resolved
};

struct Next {
  enum class Kind { event, timed_out, closed };
  Kind kind = Kind::timed_out;
  BrowseEvent event;  // meaningful for Kind::event
};

// The events of one browse, in arrival order.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Waits for the next event until `deadline`. After `closed` it only says closed.
  virtual Next next_until(Clock::time_point deadline) = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  // `service_type` in full form, e.g. "_http._tcp.local.". Fails with the
  // browser's own error text.
  virtual Result<std::unique_ptr<Receiver>> browse(std::string_view service_type) = 0;
  // Stops every browse; their receivers then report closed. Idempotent.
  virtual void shutdown() = 0;
};

// The system's mDNS service (Avahi over the system bus). Fails at once, with the
// daemon's error text, when no daemon answers.
Result<std::unique_ptr<Browser>> open_system_browser();

// "_http._tcp.local." -> {"_http._tcp", "local"}: the two leading labels and the
// domain without its final dot. Fails on a type with fewer than three labels.
struct ServiceType {
  std::string type;
  std::string domain;
};
Result<ServiceType> split_service_type(std::string_view full);

}  // namespace zelvo::platform::mdns
