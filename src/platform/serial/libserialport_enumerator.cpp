// Port listing through libserialport. Only the listing: libserialport cannot
// open a pseudo-terminal, and the ports themselves are opened on termios.

#include <libserialport.h>

#include <memory>

#include "platform/serial/enumerator.hpp"

namespace zelvo::platform::serial {
namespace {

Transport transport_of(sp_port* port) {
  switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_NATIVE: return Transport::native;
    case SP_TRANSPORT_USB: return Transport::usb;
    case SP_TRANSPORT_BLUETOOTH: return Transport::bluetooth;
  }
  // Any transport the cases do not name still gets its port listed, as other.
  return Transport::other;
}

// Call this straight after the failing library call: the text describes the last system error,
// which another call may overwrite. The message is the library's allocation, so it is copied
// before it is freed.
std::string last_error_text() {
  char* message = sp_last_error_message();
  std::string text = message != nullptr ? message : "unknown error";
  sp_free_error_message(message);
  return text;
}

class LibserialportEnumerator final : public Enumerator {
 public:
  Result<std::vector<PortRecord>> list() override {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) return fail(last_error_text());
    // Frees the array and its ports on every way out, so names and product texts have to be copied
    // into the records.
    std::unique_ptr<sp_port*, void (*)(sp_port**)> owned(ports, sp_free_port_list);
    std::vector<PortRecord> records;
    // The array ends with a null pointer, so a system without ports gives an empty list, not an
    // error.
    for (sp_port** it = ports; *it != nullptr; ++it) {
      PortRecord record;
      if (const char* name = sp_get_port_name(*it)) record.path = name;
      record.transport = transport_of(*it);
      if (record.transport == Transport::usb) {
        int vid = 0;
        int pid = 0;
        // If the query fails, both ids stay 0 and the port is still listed.
        if (sp_get_port_usb_vid_pid(*it, &vid, &pid) == SP_OK) {
          record.vid = static_cast<std::uint16_t>(vid);
          record.pid = static_cast<std::uint16_t>(pid);
        }
        if (const char* product = sp_get_port_usb_product(*it)) record.product = product;
      }
      records.push_back(std::move(record));
    }
    return records;
  }
};

}  // namespace

EnumeratorPtr system_enumerator() { return std::make_shared<LibserialportEnumerator>(); }

}  // namespace zelvo::platform::serial
