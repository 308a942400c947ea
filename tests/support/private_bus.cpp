#include "support/private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zelvo::testing {

Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) return fail("dbus-daemon is not installed");
  std::string dir = (std::filesystem::temp_directory_path() / "zelvo-bus.XXXXXX").string();
  if (!mkdtemp(dir.data())) return fail("cannot make a scratch directory for the bus");
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  bus->dir_ = dir;
  const std::string socket = dir + "/bus";
  bus->address_ = "unix:path=" + socket;
  const std::string address_arg = "--address=" + bus->address_;
  const std::string log = dir + "/bus.log";

  const pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    const int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, STDIN_FILENO);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address_arg.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  bus->pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat st{};
  while (stat(socket.c_str(), &st) != 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      bus->pid_ = -1;
      return fail("dbus-daemon ended at start (see " + log + ")");
    }
    if (std::chrono::steady_clock::now() > until) return fail("dbus-daemon did not listen within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return bus;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace zelvo::testing
