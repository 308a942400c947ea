/*
 * Runs a dbus-daemon as a child process and ties its life to the returned object. start() makes a
 * scratch directory, forks, and waits on a pipe until the daemon prints a line or ten seconds
 * pass. The directory and process id are stored in the object as soon as they exist, so a failed
 * start cleans up through the destructor.
 */
#include "support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace zelvo::testing {

Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) return fail("dbus-daemon is not installed");
  std::string dir = (std::filesystem::temp_directory_path() / "zelvo-bus.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real name afterwards.
  if (!mkdtemp(dir.data())) return fail("cannot make a scratch directory for the bus");
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  bus->dir_ = dir;
  const std::string socket = dir + "/bus";
  bus->address_ = "unix:path=" + socket;
  const std::string address_arg = "--address=" + bus->address_;
  const std::string log = dir + "/bus.log";

  // The socket file appears at bind(), before the daemon listens: a client that
  // connects in between is refused. The daemon prints its address once it
  // accepts connections, so that line is the sign it is ready.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return fail("cannot make a pipe for the bus");
  const pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return fail("fork failed");
  }
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    const int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, STDIN_FILENO);
    const int fd = dup(ready[1]);  // without O_CLOEXEC, so the daemon keeps it
    const std::string print_arg = "--print-address=" + std::to_string(fd);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address_arg.c_str(),
           print_arg.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // Once the parent's copy is closed, a daemon that dies shows up as a read of 0 instead of a wait
  // until the deadline.
  close(ready[1]);
  bus->pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool printed = false;
  while (!printed) {
    pollfd p{.fd = ready[0], .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(ready[0], buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) printed = true;
    if (n == 0) break;  // the daemon ended (or closed the pipe) without printing
  }
  close(ready[0]);
  if (!printed) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has reaped the child; clearing the id keeps the destructor from signalling a
      // number the system may reuse.
      bus->pid_ = -1;
      return fail("dbus-daemon ended at start (see " + log + ")");
    }
    return fail("dbus-daemon did not listen within 10 s");
  }
  return bus;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and makes sure it is gone before its directory is removed.
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace zelvo::testing
