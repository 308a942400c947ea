// Reads any bytes as a controller's mDNS announcement: one length byte and the
// instance name, then the TXT record's data as it comes off the wire, split
// into strings by Avahi as the system's browser does. The properties become a
// resolved service, and that the controller record the front end receives.
// Each string of the record gives at most one property; a property read as
// text is well-formed UTF-8 (or empty); the TXT "tcp" port is the default or
// what its text says; the record always writes out.

#include <avahi-common/strlst.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/lan_discovery.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/mdns/avahi_txt.hpp"
#include "platform/mdns/browser.hpp"

namespace {

namespace mdns = zelvo::platform::mdns;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t name_size = std::min<std::size_t>(data[0], size - 1);
  const std::string instance(reinterpret_cast<const char*>(data + 1), name_size);
  const std::uint8_t* rdata = data + 1 + name_size;
  const std::size_t rdata_size = size - 1 - name_size;

  AvahiStringList* strings = nullptr;
  if (avahi_string_list_parse(rdata, rdata_size, &strings) < 0) return 0;
  mdns::ResolvedService service;
  service.fullname = instance + "._zelvo-ctl._udp.local.";
  service.hostname = "controller.local";
  service.port = 5885;
  service.addresses = {{mdns::Family::ipv6, "fe80::1", 2}, {mdns::Family::ipv4, "192.168.1.20", 0}};
  service.txt = mdns::txt_properties(strings);
  check(service.txt.size() <= avahi_string_list_length(strings));
  avahi_string_list_free(strings);

  const auto tcp = service.txt_text("tcp");
  if (tcp) check(zelvo::platform::encoding::is_valid_utf8(*tcp));
  const auto device = zelvo::lib::lan_device_from(service);
  check(device.has_value());
  check(device->ip == "192.168.1.20" && device->addresses.size() == 2);
  check(device->name == instance.substr(0, instance.find('.')));
  if (!tcp || tcp->empty()) {
    check(device->tcp_port == zelvo::lib::kDefaultTcpPort);
  } else if (device->tcp_port != zelvo::lib::kDefaultTcpPort) {
    const std::string_view digits = tcp->front() == '+' ? std::string_view(*tcp).substr(1) : std::string_view(*tcp);
    check(digits.find_first_not_of("0123456789") == std::string_view::npos);
    check(std::stoul(std::string(digits)) == device->tcp_port);
  }
  check(!zelvo::platform::json::dump_record(zelvo::lib::to_json(*device)).empty());
  return 0;
}
