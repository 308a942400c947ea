/*
 * Builds a private mDNS environment from child processes and network namespaces, and takes it down
 * again. start() makes a scratch directory and calls bring_up(), which takes a machine-wide lock,
 * then sets up the namespace, the bus and the daemon in that order. Short commands go through
 * run(), which waits for their exit; long-lived ones go through spawn(), and their pids stay in
 * members until terminate() reaps them. The destructor also serves a start that failed halfway,
 * guided by the pids and flags set so far.
 */
#include "platform/mdns/avahi_sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds a single wait_for(), not the whole start: waiting for a bus and then for the daemon can
// take about 16 s.
constexpr auto kReadyLimit = 8s;
constexpr auto kPollStep = 20ms;

// A file that cannot be opened reads as empty, so a log can be polled before anything is in it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program's path, searched in PATH as a shell would.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // Not found: execv then takes the bare name relative to the current directory, and if that fails
  // the child exits with 127.
  return program;
}

// Starts `argv` with standard output and error appended to `log`. The child is
// sent SIGTERM should the test process die first, so a crashed test leaves no
// daemon behind.
Result<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log) {
  // Done before the fork, because execv does not search PATH and the child must not allocate.
  const std::string program = resolve(argv[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC closes these descriptors at exec; the copies made by dup2 do not inherit the flag,
  // so the program keeps its standard streams.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) return fail("could not open " + log.string());
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  ::close(out);
  ::close(in);
  if (pid < 0) return fail("could not start " + argv[0] + ": " + std::strerror(errno));
  // A pid only says that fork worked. A program that could not be executed shows up later as exit
  // status 127.
  return pid;
}

// Runs `argv` to its end; answers its exit status and output.
struct Ran {
  // Stays -1 when there is no exit status: the program was not started or was ended by a signal.
  int status = -1;
  std::string output;
};
Ran run(const std::vector<std::string>& argv, const fs::path& dir) {
  const fs::path log = dir / "run.out";
  std::error_code ignored;
  // Every run shares this log and spawn() appends, so the previous command's output has to go
  // first. For the same reason two runs in one directory must not overlap.
  fs::remove(log, ignored);
  auto pid = spawn(argv, log);
  if (!pid) return {-1, pid.error()};
  int status = 0;
  waitpid(*pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
}

// SIGTERM, then SIGKILL if it lingers; always reaped.
void terminate(pid_t& pid) {
  // kill() takes 0 and negative ids as process groups or, for -1, as every process it may signal,
  // so an unset pid must stop here.
  if (pid <= 0) return;
  int status = 0;
  // Already ended (and reaped, maybe by alive()): its id may belong to another process now.
  if (waitpid(pid, &status, WNOHANG) != 0) {
    pid = -1;
    return;
  }
  kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Makes a second terminate() do nothing, as when the destructor follows stop_daemon().
  pid = -1;
}

// Also reaps a child that has ended: waitpid then returns its pid, and -1 on later calls, and both
// count as not alive. Works only for children of this process.
bool alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

bool wait_for(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  // One last look, since the condition may have come true during the final sleep.
  return ready();
}

// `argv` under a shell that stops it on SIGTERM. The daemons change their user,
// which clears the parent-death signal; the shell keeps it.
std::vector<std::string> supervised(std::vector<std::string> argv) {
  // The last "sh" becomes $0 and `argv` becomes "$@", so arguments keep their spaces. The command
  // runs in the background because a shell defers its trap until a foreground command ends, while
  // `wait` is interrupted at once. When the command ends by itself the shell ends too, so alive()
  // on the shell's pid tells of the daemon.
  std::vector<std::string> wrapped = {
      "sh", "-c", "\"$@\" & child=$!; trap 'kill $child; wait $child; exit 0' TERM INT; wait $child", "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::string> avahi_state_query() {
  return {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
          "org.freedesktop.Avahi.Server.GetState"};
}

// Without --print-reply no answer is awaited, so status 0 means that the bus accepted the
// connection.
std::vector<std::string> bus_ping() {
  return {"dbus-send", "--system", "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.Peer.Ping"};
}

std::string daemon_conf(const std::string& host) {
  return "[server]\nhost-name=" + host +
         "\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
         "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

// The remote host's processes live in a private mount namespace with their own
// /run/dbus and /run/avahi-daemon; the script stops exactly the two it started.
constexpr const char* kRemoteHostScript = R"(#!/bin/sh
dir=$1
bus=
daemon=
trap 'if [ -n "$daemon" ]; then kill $daemon; wait $daemon; fi; if [ -n "$bus" ]; then kill $bus; wait $bus; fi; exit 0' TERM INT
mount -t tmpfs none /run/dbus || exit 1
mount -t tmpfs none /run/avahi-daemon || exit 1
dbus-daemon --system --nofork --nopidfile >> "$dir/remote-bus.log" 2>&1 &
bus=$!
i=0
while [ ! -S /run/dbus/system_bus_socket ] && [ $i -lt 200 ]; do sleep 0.02; i=$((i+1)); done
avahi-daemon -f "$dir/remote-avahi.conf" >> "$dir/remote-avahi.log" 2>&1 &
daemon=$!
: > "$dir/remote-bus-mounted"
wait
)";

}  // namespace

Result<std::unique_ptr<AvahiSandbox>> AvahiSandbox::start() {
  if (geteuid() != 0) return fail("the mDNS sandbox needs root (network namespaces)");
  // Owned before anything is created, so each failing return below runs the destructor and cleans
  // up.
  std::unique_ptr<AvahiSandbox> sandbox(new AvahiSandbox);
  std::random_device rd;
  sandbox->dir_ = fs::temp_directory_path() / ("zelvo-mdns-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(sandbox->dir_);
  auto up = sandbox->bring_up();
  if (!up) return fail(up.error());
  return sandbox;
}

Status AvahiSandbox::bring_up() {
  // flock blocks until the other sandbox is done. The kernel drops the lock with the descriptor,
  // so a crashed test leaves none behind; O_CLOEXEC keeps the started daemons from holding it
  // open.
  lock_fd_ = ::open("/tmp/zelvo-mdns-sandbox.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) return fail("could not take the sandbox lock");

  if (run({"sh", "-c", "command -v avahi-daemon && command -v avahi-publish-service && command -v dbus-daemon"},
          dir_).status != 0) {
    return fail("avahi-daemon, avahi-utils or dbus-daemon is not installed");
  }
  // Namespaces of an earlier sandbox whose test process died (its processes got
  // SIGTERM with it; the namespaces stay until deleted).
  std::stringstream listed(run({"ip", "netns", "list"}, dir_).output);
  for (std::string line; std::getline(listed, line);) {
    // A line may carry an id after the name, as in "name (id: 0)"; without a space the whole line
    // is taken.
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with("zelvo-mdns-")) continue;
    // For "zelvo-mdns-4242-a" atoi starts at the digits and stops at the dash, giving 4242;
    // without digits it gives 0, which is skipped below.
    const pid_t owner = std::atoi(name.c_str() + std::string_view("zelvo-mdns-").size());
    // Signal 0 only tests whether the process exists. ESRCH means it does not, whereas EPERM would
    // mean a live process of another user.
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) run({"ip", "netns", "del", name}, dir_);
  }
  // The pid in the name is what a later sandbox reads to tell whether the namespace was abandoned.
  ns_local_ = "zelvo-mdns-" + std::to_string(getpid()) + "-a";
  ns_remote_ = "zelvo-mdns-" + std::to_string(getpid()) + "-b";
  if (auto made = run({"ip", "netns", "add", ns_local_}, dir_); made.status != 0) {
    return fail("ip netns is not permitted here: " + made.output);
  }
  ns_local_made_ = true;
  if (run({"ip", "netns", "exec", ns_local_, "ip", "link", "set", "lo", "up"}, dir_).status != 0) {
    return fail("could not bring up lo in the test namespace");
  }

  // The bus is a Unix socket in the file system, which a network namespace does not separate, so
  // clients outside can reach the daemon inside.
  if (run(bus_ping(), dir_).status != 0) {
    fs::create_directories("/run/dbus");
    std::error_code ignored;
    fs::remove("/run/dbus/pid", ignored);
    fs::remove("/run/dbus/system_bus_socket", ignored);
    auto bus = spawn(supervised({"dbus-daemon", "--system", "--nofork", "--nopidfile"}), dir_ / "bus.log");
    if (!bus) return fail(bus.error());
    bus_ = *bus;
    // Only a bus started here is stopped by the destructor; one that already answered is left
    // running.
    bus_ours_ = true;
    if (!wait_for([&] { return run(bus_ping(), dir_).status == 0; })) {
      return fail("the system bus did not come up: " + read_file(dir_ / "bus.log"));
    }
  } else if (run(avahi_state_query(), dir_).status == 0) {
    // Someone else's daemon would publish on the machine's real interfaces.
    return fail("an Avahi daemon already answers on the system bus; the tests use only a daemon of their own");
  }

  fs::create_directories("/run/avahi-daemon");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(dir_ / "avahi.conf") << daemon_conf(kHostName);
  auto in_namespace = supervised({"avahi-daemon", "-f", (dir_ / "avahi.conf").string()});
  // The prefix goes before the shell, so that shell and daemon both run inside the namespace.
  in_namespace.insert(in_namespace.begin(), {"ip", "netns", "exec", ns_local_});
  auto daemon = spawn(in_namespace, dir_ / "avahi.log");
  if (!daemon) return fail(daemon.error());
  daemon_ = *daemon;
  if (!wait_for([&] {
        // A reply alone is not enough, since the daemon also answers while still registering; 2 is
        // Avahi's running state.
        return alive(daemon_) && run(avahi_state_query(), dir_).output.find("int32 2") != std::string::npos;
      })) {
    return fail("the Avahi daemon did not come up: " + read_file(dir_ / "avahi.log"));
  }
  return {};
}

Status AvahiSandbox::publish_with(const std::vector<std::string>& prefix, const std::vector<Publication>& publications,
                                  std::vector<pid_t>& into) {
  struct Started {
    pid_t pid;
    fs::path log;
    const Publication* publication;
  };
  std::vector<Started> started;
  for (const auto& publication : publications) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"avahi-publish-service", publication.name, publication.type,
                             std::to_string(publication.port)});
    argv.insert(argv.end(), publication.txt.begin(), publication.txt.end());
    // A fresh number for each publisher, because an old confirmation in a reused log would pass
    // for a new one.
    const fs::path log = dir_ / ("publish-" + std::to_string(++publications_made_) + ".log");
    auto pid = spawn(argv, log);
    if (!pid) return fail(pid.error());
    // Recorded before it is confirmed, so the destructor stops it even if a later step fails.
    into.push_back(*pid);
    started.push_back({*pid, log, &publication});
  }
  for (const auto& one : started) {
    const auto established = [&] { return read_file(one.log).find("Established under name") != std::string::npos; };
    // Waiting also ends when the publisher exits; the second check tells success from an exit or a
    // timeout.
    if (!wait_for([&] { return established() || !alive(one.pid); }) || !established()) {
      return fail("publishing " + one.publication->name + " failed: " + read_file(one.log));
    }
  }
  return {};
}

Status AvahiSandbox::publish(const std::vector<Publication>& publications) {
  return publish_with({}, publications, publishers_);
}

void AvahiSandbox::unpublish_all() {
  // A service stays published only while its publisher runs, so ending the process withdraws it.
  for (auto& pid : publishers_) terminate(pid);
  publishers_.clear();
}

void AvahiSandbox::stop_daemon() { terminate(daemon_); }

Status AvahiSandbox::start_remote_host() {
  if (remote_host_ > 0) return {};
  if (run({"ip", "netns", "add", ns_remote_}, dir_).status != 0) return fail("could not add the second namespace");
  ns_remote_made_ = true;
  // Linux limits interface names to 15 characters; a seven-digit pid gives 10, as in "zv4194304a".
  const std::string local_veth = "zv" + std::to_string(getpid()) + "a";
  const std::string remote_veth = "zv" + std::to_string(getpid()) + "b";
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "exec", ns_remote_, "ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", local_veth, "netns", ns_local_, "type", "veth", "peer", "name", remote_veth, "netns",
       ns_remote_},
      {"ip", "netns", "exec", ns_local_, "ip", "addr", "add", std::string(kLocalVethAddress) + "/24", "dev", local_veth},
      {"ip", "netns", "exec", ns_local_, "ip", "link", "set", local_veth, "up"},
      {"ip", "netns", "exec", ns_remote_, "ip", "addr", "add", std::string(kRemoteVethAddress) + "/24", "dev",
       remote_veth},
      {"ip", "netns", "exec", ns_remote_, "ip", "link", "set", remote_veth, "up"},
  };
  for (const auto& step : steps) {
    if (auto done = run(step, dir_); done.status != 0) return fail("network setup failed: " + done.output);
  }
  std::ofstream(dir_ / "remote-avahi.conf") << daemon_conf(kRemoteHostName);
  std::ofstream(dir_ / "remote-host.sh") << kRemoteHostScript;
  auto host = spawn({"ip", "netns", "exec", ns_remote_, "unshare", "-m", "--propagation", "private", "sh",
                     (dir_ / "remote-host.sh").string(), dir_.string()},
                    dir_ / "remote-host.log");
  if (!host) return fail(host.error());
  // ip, unshare and sh replace one another by exec, so this pid is the script's own and nsenter
  // can use it to find both namespaces.
  remote_host_ = *host;
  auto query = avahi_state_query();
  // The socket path is the same on both hosts; entering the mount namespace with -m is what leads
  // to the remote bus.
  query.insert(query.begin(), {"nsenter", "-t", std::to_string(remote_host_), "-m", "-n"});
  // Until the script has mounted its own /run/dbus, a query from its namespace
  // would still reach the sandbox's first daemon.
  if (!wait_for([&] {
        return alive(remote_host_) && fs::exists(dir_ / "remote-bus-mounted") &&
               run(query, dir_).output.find("int32 2") != std::string::npos;
      })) {
    return fail("the remote host's daemon did not come up: " + read_file(dir_ / "remote-avahi.log") +
                read_file(dir_ / "remote-host.log"));
  }
  return {};
}

Status AvahiSandbox::publish_remote(const Publication& publication) {
  if (auto up = start_remote_host(); !up) return up;
  return publish_with({"nsenter", "-t", std::to_string(remote_host_), "-m", "-n"}, {publication}, remote_publishers_);
}

AvahiSandbox::~AvahiSandbox() {
  // Clients stop before their daemons, and daemons before the bus. The directory outlives the last
  // run(), which writes its log there, and the lock goes last so that the next sandbox finds the
  // namespaces gone.
  for (auto& pid : remote_publishers_) terminate(pid);
  unpublish_all();
  terminate(remote_host_);
  terminate(daemon_);
  if (bus_ours_) {
    terminate(bus_);
    std::error_code ignored;
    fs::remove("/run/dbus/system_bus_socket", ignored);
  }
  if (ns_remote_made_) run({"ip", "netns", "del", ns_remote_}, dir_);
  if (ns_local_made_) run({"ip", "netns", "del", ns_local_}, dir_);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace zelvo::testing
