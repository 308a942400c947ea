#pragma once

// A message bus of the test's own: a dbus-daemon with the session policy (any
// client may own any name) listening on a socket in a scratch directory. The
// BlueZ backend reaches it as its system bus through DBUS_SYSTEM_BUS_ADDRESS or
// an explicit address, so no test needs root or touches the machine's bus. The
// daemon is stopped by its process id.

#include "platform/common/result.hpp"

#include <sys/types.h>

#include <memory>
#include <string>

namespace zelvo::testing {

class PrivateBus {
 public:
  // The running bus, or why it cannot run here (dbus-daemon missing).
  static Result<std::unique_ptr<PrivateBus>> start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=/tmp/…/bus"
  const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace zelvo::testing
