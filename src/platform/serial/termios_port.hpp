#pragma once

// The port on POSIX termios: real ttys and pseudo-terminals alike.

#include <string>

#include "platform/serial/port.hpp"

namespace zelvo::platform::serial {

// Opens `path` raw at the given baud rate. With `exclusive`, the port is locked
// against every other opener (TIOCEXCL for other users' opens and an flock that
// also holds against the superuser); an occupied port fails with a text that
// contains "busy".
Result<PortPtr> open_termios_port(const std::string& path, const OpenOptions& options);

// open_termios_port as a PortOpener.
PortOpener termios_opener();

}  // namespace zelvo::platform::serial
