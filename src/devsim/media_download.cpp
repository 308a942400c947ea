/*
 * Fetches over plain HTTP with blocking sockets, one connection per request. A URL is split into
 * host, port and path, the request text is sent, and whatever arrives until the peer closes is cut
 * into head and body. Failures at any of these steps come back as a failed result with a short
 * text. The raw exchange takes any request bytes, so it can also carry something other than a
 * well-formed request.
 */
#include "devsim/media_download.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvo::devsim {
namespace {

std::string errno_text() { return std::strerror(errno); }

// Owns one descriptor, so the early returns in exchange close the socket. Copying is deleted
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<sockaddr_storage> numeric_address(const std::string& host, std::uint16_t port, socklen_t& length) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); error != 0) {
    return fail("'" + host + "': " + gai_strerror(error));
  }
  sockaddr_storage address{};
  // Copied out before the list is freed. The storage type holds IPv4 and IPv6 alike, so the real
  // length goes back through the parameter for bind and connect.
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  freeaddrinfo(found);
  return address;
}

}  // namespace

Result<std::string> exchange(const std::string& host, std::uint16_t port, std::string_view request,
                             const FetchOptions& options, bool close_after) {
  socklen_t length = 0;
  auto address = numeric_address(host, port, length);
  if (!address) return fail(address.error());
  Fd socket(::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail("socket: " + errno_text());
  timeval limit{};
  limit.tv_sec = options.limit.count() / 1000;
  // The remainder goes in microseconds: 2500 ms becomes 2 s and 500000 us. The limit applies to
  // each blocking call, not to the exchange as a whole, and zero means no timeout.
  limit.tv_usec = (options.limit.count() % 1000) * 1000;
  setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!options.source_address.empty()) {
    socklen_t source_length = 0;
    // Port 0 lets the system choose the local port. Binding has to precede connect, which would
    // otherwise pick the source address itself.
    auto source = numeric_address(options.source_address, 0, source_length);
    if (!source) return fail(source.error());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*source), source_length) != 0) {
      return fail("bind " + options.source_address + ": " + errno_text());
    }
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
    return fail("connect: " + errno_text());
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // May take part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return fail("send: " + errno_text());
    sent += static_cast<std::size_t>(n);
  }
  // Closes the sending half alone: the peer sees the end of the request while its answer can still
  // be received.
  if (close_after) ::shutdown(socket.get(), SHUT_WR);
  std::string received;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    // The peer's close marks the end of the answer; no length is read from the headers, which is
    // why fetch asks for "Connection: close".
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset after the server's answer still leaves what it sent.
      if (errno == ECONNRESET && !received.empty()) break;
      return fail("recv: " + errno_text());
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

Result<HttpReply> parse_reply(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return fail("no complete answer head in " + std::to_string(raw.size()) + " bytes");
  HttpReply reply;
  // The head keeps its blank line, and the body is the remaining bytes as they came, with no
  // transfer coding undone.
  reply.head = raw.substr(0, end + 4);
  reply.body = raw.substr(end + 4);
  const auto space = reply.head.find(' ');
  if (!reply.head.starts_with("HTTP/1.1 ") || space == std::string::npos) return fail("not an HTTP/1.1 answer");
  // For "HTTP/1.1 206 Partial Content" the space is at 8, so reading starts at 9 and stops after
  // 206.
  reply.status = std::atoi(reply.head.c_str() + space + 1);
  return reply;
}

Result<HttpReply> fetch(std::string_view url, const FetchOptions& options) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return fail("not an http URL: " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // Without a slash the authority above is the whole rest, as substr accepts npos for the length.
  const std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon, since an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and 8080, and
  // the brackets are then removed because the numeric lookup takes the bare address. The Host
  // header keeps them.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return fail("no port in " + std::string(url));
  std::string host(authority.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const int port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  const std::string request = options.method + " " + path + " HTTP/1.1\r\nHost: " + std::string(authority) +
                              "\r\nUser-Agent: zelvo-devsim\r\nConnection: close\r\n\r\n";
  auto raw = exchange(host, static_cast<std::uint16_t>(port), request, options);
  if (!raw) return fail(raw.error());
  return parse_reply(*raw);
}

}  // namespace zelvo::devsim
