/*
 * Serves one file over HTTP to one controller, on a port opened just for it. start() reads and
 * hashes the file, binds to the local address that routes to the controller and spawns serve() on
 * a strand of its own. The task ends after a full download, a broken transfer, a failed accept,
 * the end of its window or a stop(). One slot holds the current server, so start() first stops the
 * one before. The task and status() share the upload status under its mutex, while the live
 * sockets are reached through the strand.
 */
#include "media_upload/media_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <tuple>

#include "media_upload/request_line.hpp"
#include "platform/files/open_regular.hpp"
#include "platform/common/bytes.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/log/log.hpp"

namespace zelvo::media_upload {
namespace {

namespace log = platform::log;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Socket errors come back as values instead of exceptions, so one failing client can be handled
// inside the serving loop.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kTag = "media-upload";
constexpr std::size_t kReadStep = 1024;
constexpr std::size_t kMaxHead = 8192;

// The zero length and "close" tell the client that no body follows and that the connection will
// not be reused.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Owned jointly by the slot and the server task, so it outlives whichever of the two lets go
// first.
struct SharedStatus {
  std::mutex mutex;
  UploadStatus status;
};

// What the server task is working with, so stop() can end it at once. Only
// touched on the server's strand; cleared before the task ends.
struct Live {
  tcp::acceptor* acceptor = nullptr;
  tcp::socket* socket = nullptr;
};

// The slot's handle on a running task. Its pointers are shared with the Task given to serve(), and
// work posted to the strand does not run at the same time as the task.
struct Server {
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Live> live;
  asio::any_io_executor strand;
};

// Empty before the first start() and after a stop(). A server whose task ended by itself stays
// here, so status() can still tell how it ended.
struct Slot {
  std::mutex mutex;
  std::optional<Server> server;
};

Slot& slot() {
  static Slot* const instance = new Slot;  // used by server tasks up to the end of the process
  return *instance;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

struct FileContent {
  Bytes bytes;
  std::uint64_t size = 0;  // the file's size; bytes stay empty beyond the limit
};

// Reads chunk by chunk and stops at the first chunk that takes it over the limit. The descriptor
// is closed on each way out.
Result<FileContent> read_whole(const std::filesystem::path& path) {
  const auto failed = [&](int error) {
    return fail("could not read " + path.string() + ": " + errno_text(error));
  };
  // Read on a runtime worker: a pipe or a device would hold it for ever.
  auto opened = platform::files::open_regular_file(path);
  if (!opened) return fail("could not read " + path.string() + ": " + opened.error());
  const int fd = *opened;
  FileContent content;
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    content.bytes.insert(content.bytes.end(), chunk.begin(), chunk.begin() + n);
    // A file over the limit is refused by its size alone: the rest is not read.
    if (content.bytes.size() > kMaxFileSize) {
      struct stat info {};
      content.size = content.bytes.size();
      // The message should name the real size, not the part read so far. If fstat fails or reports
      // less, the count already read stands, and that is over the limit too.
      if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > content.size) {
        content.size = static_cast<std::uint64_t>(info.st_size);
      }
      // From here the size is over the limit while the bytes are empty, so a caller has to check
      // the size before it uses the bytes.
      content.bytes.clear();
      ::close(fd);
      return content;
    }
  }
  ::close(fd);
  content.size = content.bytes.size();
  return content;
}

// A megabyte here is 1024 * 1024 bytes: 3670016 bytes are shown as 3.5 MB.
std::string too_large(std::uint64_t size) {
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / (1024.0 * 1024.0));
  return std::string("that file is ") + mb + " MB — the device accepts at most 2 MB";
}

// A controller address as the server compares peers: IPv4-mapped IPv6 as IPv4,
// no zone.
asio::ip::address normalised(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  auto v6 = address.to_v6();
  // A dual-stack socket can report an IPv4 peer in mapped form, which would not equal the plain
  // IPv4 address.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  // asio compares the zone as well, so a link-local peer would differ from the same address given
  // without one.
  v6.scope_id(0);
  return v6;
}

// Refuses an address with a zone, such as one ending in "%eth0", with the same message as text
// that is no address at all.
Result<asio::ip::address> parse_ip(const std::string& ip) {
  std::error_code ec;
  auto address = ip.find('%') == std::string::npos ? asio::ip::make_address(ip, ec) : asio::ip::address();
  if (ip.find('%') != std::string::npos || ec) return fail("'" + ip + "' is not an IP address");
  return address;
}

std::string peer_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    // The brackets keep the port apart from the colons of the IPv6 address.
    return "[" + v6.to_string() + "]:" + std::to_string(endpoint.port());
  }
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// Runs `op` against a timer and cancels the one that loses. When the time runs out first, whatever
// `op` produced is dropped, which suits a read or a send but not an accept.
template <class T>
asio::awaitable<std::optional<T>> before(Clock::time_point until, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  // Index 0 is `op`, the left operand.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// The next connection, or nullopt when `until` passes first. A connection
// the accept had already taken when the timer won is kept: raced with
// operator|| the late result, and with it the device's connection, was dropped.
asio::awaitable<std::optional<std::tuple<std::error_code, tcp::socket>>> accept_before(tcp::acceptor& acceptor,
                                                                                       Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  // `order` lists the operations as they finished: 0 is the accept, 1 the timer. The first to
  // finish cancels the other, but the group completes only when both have ended, so the references
  // to the acceptor and the timer stay valid.
  auto [order, accept_error, socket, timer_error] =
      co_await asio::experimental::make_parallel_group(
          [&](auto token) { return acceptor.async_accept(std::move(token)); },
          [&](auto token) { return timer.async_wait(std::move(token)); })
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // Both conditions are needed. With the timer first but no abort, the accept has a result of its
  // own, which is passed on below; an abort that did not follow the timer is returned as an error.
  if (order[0] == 1 && accept_error == asio::error::operation_aborted) co_return std::nullopt;
  co_return std::tuple<std::error_code, tcp::socket>(accept_error, std::move(socket));
}

// Collects the request until the blank line that ends an HTTP head. The socket and `head` are
// references, so the caller has to keep both alive while it awaits.
asio::awaitable<Status> read_head(tcp::socket& socket, std::string& head) {
  std::array<char, kReadStep> buffer;
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (error == asio::error::eof || (!error && n == 0)) co_return fail("client closed before sending a request");
    if (error) co_return fail("read failed: " + error.message());
    head.append(buffer.data(), n);
    // The whole text is searched, not only the new part, because the four characters may be split
    // between two reads.
    if (head.find("\r\n\r\n") != std::string::npos) co_return Status{};
    // Checked after the search, so a complete head can be up to 8192 + 1024 = 9216 bytes long.
    if (head.size() > kMaxHead) co_return fail("request head too large");
  }
}

// Takes the lock itself, so it must not be called with the status mutex already held. A later
// error replaces an earlier one.
void set_error(SharedStatus& shared, std::string error) {
  std::lock_guard lock(shared.mutex);
  shared.status.error = std::move(error);
}

// Takes the error code instead of an exception, as stop() may have closed the socket already.
void close(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

// Shutting down the sending side first lets the client read the queued reply up to a proper end.
void end_reply(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Moved into the coroutine, which runs on after start() has returned, so it owns or shares all it
// needs. `device` is already normalised and can be compared directly.
struct Task {
  std::string token;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Live> live;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<const Bytes> bytes;
  asio::ip::address device;
  Limits limits;
};

// g++ 12 takes the coroutine frame's sized delete for a mismatch with the
// frame's allocation in this function (a known false positive of its
// -Wmismatched-new-delete on inlined coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Points `slot` at `value` while alive.
template <class T>
struct Showing {
  // Has to be declared after the object it shows: locals are destroyed in reverse order, so the
  // pointer is cleared before the object goes.
  Showing(T*& slot, T* value) : slot(slot) { slot = value; }
  ~Showing() { slot = nullptr; }
  // A copy would clear the pointer while the first one still shows the object.
  Showing(const Showing&) = delete;
  Showing& operator=(const Showing&) = delete;
  T*& slot;
};

// Returns the first error, or a zero code once header and body are both written. Both are taken by
// reference and have to outlive the wait.
asio::awaitable<std::error_code> send_file(tcp::socket& socket, const std::string& header, const Bytes& body) {
  auto [header_error, h] = co_await asio::async_write(socket, asio::buffer(header), kTuple);
  if (header_error) co_return header_error;
  auto [body_error, b] = co_await asio::async_write(socket, asio::buffer(body), kTuple);
  co_return body_error;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, Task task) {
  const Showing<tcp::acceptor> showing_acceptor(task.live->acceptor, &acceptor);
  // Limits the wait for the controller, not a download: it is checked between connections, and a
  // transfer that has begun runs to its own limit.
  const auto deadline = Clock::now() + task.limits.window;
  const std::string file_target = "/" + task.token;
  // Built once for GET and HEAD alike, so a HEAD announces the same length as the download.
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                             std::to_string(task.bytes->size()) +
                             "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
  for (;;) {
    if (task.stop->load()) break;
    if (Clock::now() >= deadline) {
      std::lock_guard lock(task.status->mutex);
      if (!task.status->status.served && !task.status->status.error) {
        task.status->status.error = "the device never fetched the file";
      }
      break;
    }
    // The wait is cut into short rounds so that the deadline above is looked at even when nobody
    // connects.
    auto accepted = co_await accept_before(acceptor, Clock::now() + task.limits.accept_poll);
    // Looked at before the result: stop() cancels the accept, and that must not be recorded as a
    // failed accept.
    if (task.stop->load()) break;
    // The round passed without a connection, which is no error.
    if (!accepted) continue;
    auto& [accept_error, socket] = *accepted;
    if (accept_error) {
      set_error(*task.status, "accept failed: " + accept_error.message());
      break;
    }
    std::error_code ec;
    // This fails when the peer has gone again already; such a connection is closed below like a
    // stranger's.
    const auto endpoint = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("an unknown peer") : peer_text(endpoint);
    {
      std::lock_guard lock(task.status->mutex);
      // Counts connections that are refused below as well.
      ++task.status->status.connections;
    }
    // Anyone on the network could reach the port; only the controller told of
    // the file may take it, and nobody else may keep it waiting.
    if (ec || normalised(endpoint.address()) != task.device) {
      log::err(kTag, peer + " is not the device " + task.device.to_string() + " \u2014 closed");
      close(socket);
      continue;
    }
    // Lets stop() close this connection. It is cleared when this round of the loop ends, by
    // whichever way.
    const Showing<tcp::socket> showing_socket(task.live->socket, &socket);
    // Zero leaves the system's own buffer size in place.
    if (task.limits.send_buffer > 0) {
      std::error_code ignored;
      socket.set_option(asio::socket_base::send_buffer_size(task.limits.send_buffer), ignored);
    }

    std::string head;
    // Two layers: an empty optional means the time ran out, while a failed Status inside it says
    // what went wrong with the read.
    auto read = co_await before(Clock::now() + task.limits.request_head, read_head(socket, head));
    std::optional<std::string> bad;
    if (!read) bad = "client sent no request in time";
    else if (!*read) bad = read->error();
    // A bad request ends only its own connection, so the controller can try again within the
    // window.
    if (bad) {
      log::err(kTag, peer + " bad request: " + *bad);
      close(socket);
      continue;
    }

    const auto line = request_line(head);
    const bool for_file = line.target == file_target;
    if (for_file && line.method == "GET") {
      auto sent = co_await before(Clock::now() + task.limits.transfer, send_file(socket, header, *task.bytes));
      // stop() closes the socket under the transfer; leaving here keeps that from being reported
      // as a transfer cut short.
      if (task.stop->load()) break;
      // An empty optional is the time limit and a non-zero code a write error. Either one ends the
      // server, so another try needs a new start().
      if (!sent || *sent) {
        set_error(*task.status, "the transfer was cut short: " +
                                    (sent ? sent->message()
                                          : "not done within " + std::to_string(task.limits.transfer.count()) + " ms"));
        close(socket);
        break;
      }
      std::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      {
        std::lock_guard lock(task.status->mutex);
        // Means that the system took all the bytes for sending, not that the device has confirmed
        // them.
        task.status->status.served = true;
        task.status->status.bytes_sent = task.bytes->size();
        log::err(kTag, "served " + std::to_string(task.bytes->size()) + " bytes to " + peer);
      }
      close(socket);
      break;
    }
    if (for_file && line.method == "HEAD") {
      // A look at the headers is not the download: the server keeps waiting.
      co_await asio::async_write(socket, asio::buffer(header), kTuple);
      end_reply(socket);
      log::err(kTag, "answered HEAD from " + peer);
      continue;
    }
    // Any other path lands here, and so does the right path with a method other than GET or HEAD.
    log::err(kTag, peer + " asked for something else — 404");
    co_await asio::async_write(socket, asio::buffer(kNotFound), kTuple);
    end_reply(socket);
  }
  {
    // The breaks in the loop lead here, so a server that ended by itself no longer reports that it
    // is listening.
    std::lock_guard lock(task.status->mutex);
    task.status->status.listening = false;
  }
  std::error_code ignored;
  acceptor.close(ignored);
}
#pragma GCC diagnostic pop

}  // namespace

nlohmann::ordered_json to_json(const UploadStatus& status) {
  nlohmann::ordered_json json;
  json["listening"] = status.listening;
  json["connections"] = status.connections;
  json["served"] = status.served;
  json["bytesSent"] = status.bytes_sent;
  // The key is present even without an error, as null, so a reader need not test for it.
  json["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
  return json;
}

nlohmann::ordered_json to_json(const StartedUpload& started) {
  nlohmann::ordered_json json;
  json["url"] = started.url;
  json["sha256"] = started.sha256;
  json["size"] = started.size;
  return json;
}

// 16 random bytes give 32 hexadecimal digits. When the system has none to give, the upload fails
// instead of using a weaker source.
Result<std::string> random_token() {
  auto drawn = platform::crypto::random_array<16>();
  if (!drawn) return fail("OS RNG must be available");
  return platform::encoding::hex_encode(*drawn);
}

// The io_context is never run: it is needed only to create the socket, and the calls here are
// synchronous.
Result<std::string> local_ip_toward(const std::string& ip) {
  auto target = parse_ip(ip);
  if (!target) return fail(target.error());
  asio::io_context context;
  asio::ip::udp::socket probe(context);
  std::error_code ec;
  // The probe has to be of the target's address family, or the connect below could not work.
  const auto wildcard = target->is_v4() ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                                        : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
  probe.open(wildcard.protocol(), ec);
  if (!ec) probe.bind(wildcard, ec);
  if (ec) return fail("could not open a probe socket: " + ec.message());
  // Connecting a datagram socket sends nothing: the system only picks the route
  // and with it the source address.
  probe.connect(asio::ip::udp::endpoint(*target, 9), ec);
  if (ec) return fail("no route to " + ip + ": " + ec.message());
  const auto local = probe.local_endpoint(ec);
  if (ec) return fail("could not resolve the local address: " + ec.message());
  probe.close(ec);
  return local.address().to_string();
}

Result<StartedUpload> start(const asio::any_io_executor& executor, const std::filesystem::path& path,
                            const std::string& device_ip, Limits limits) {
  // Comes first, so a start that fails further down leaves no earlier server running.
  stop();
  auto content = read_whole(path);
  if (!content) return fail(content.error());
  if (content->size == 0) return fail("that file is empty");
  // Has to come before the bytes are used, because read_whole hands them back empty for a file
  // over the limit.
  if (content->size > kMaxFileSize) return fail(too_large(content->size));
  // Constant and shared, so the task can keep the content without copying it.
  auto bytes = std::make_shared<const Bytes>(std::move(content->bytes));
  auto digest = platform::crypto::sha256(*bytes);
  if (!digest) return fail("could not hash " + path.string() + ": " + digest.error());
  auto local = local_ip_toward(device_ip);
  if (!local) return fail(local.error());
  auto device = parse_ip(device_ip);
  if (!device) return fail(device.error());

  std::error_code ec;
  const auto local_address = asio::ip::make_address(*local, ec);
  // A strand of its own, as the LAN lane and the sign-in listener have: the
  // accept or read and the timer racing it are never touched from two threads
  // at once.
  const auto strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  // Port 0 lets the system pick a free one, which is read back below for the URL.
  const tcp::endpoint endpoint(local_address, 0);
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure at the
  // check.
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("could not open a port on " + *local + ": " + ec.message());
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail("could not read the listening port: " + ec.message());

  auto token = random_token();
  if (!token) return fail(token.error());
  const std::string host = local_address.is_v6() ? "[" + *local + "]" : *local;
  // Built before the token is moved into the task below.
  StartedUpload started{"http://" + host + ":" + std::to_string(bound.port()) + "/" + *token,
                        platform::encoding::hex_encode(*digest), bytes->size()};

  Server server{std::make_shared<SharedStatus>(), std::make_shared<std::atomic<bool>>(false),
                std::make_shared<Live>(), strand};
  // Set before the task is spawned, so status() is right even if the task has not run yet.
  server.status->status.listening = true;
  Task task{std::move(*token), server.stop, server.live, server.status,
            bytes, normalised(*device), limits};
  // Nobody awaits the task, so an exception that leaves it is logged here or it would go
  // unnoticed.
  asio::co_spawn(strand, serve(std::move(acceptor), std::move(task)), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::err(kTag, std::string("server task failed: ") + e.what());
    }
  });
  {
    std::lock_guard lock(slot().mutex);
    slot().server = std::move(server);
  }
  log::err(kTag, "serving " + path.string() + " on " + started.url);
  return started;
}

// Locks the slot first and the status second, the same order as in stop(), so the two cannot
// deadlock. Without a server it answers with a default status.
UploadStatus status() {
  std::lock_guard lock(slot().mutex);
  if (!slot().server) return {};
  std::lock_guard status_lock(slot().server->status->mutex);
  return slot().server->status->status;
}

// Does not wait for the task: it sets the flag, posts the wake-up and returns. With no server in
// the slot it does nothing, so it can be called at any time.
void stop() {
  std::lock_guard lock(slot().mutex);
  if (!slot().server) return;
  Server server = std::move(*slot().server);
  slot().server.reset();
  // Set before the wake-up is posted, so the task finds it when its pending operation ends. If the
  // task shows no socket or acceptor, the flag alone does the work.
  server.stop->store(true);
  // The accept or the connection in progress ends now, not at its own limit.
  asio::post(server.strand, [live = server.live] {
    std::error_code ignored;
    if (live->socket != nullptr) live->socket->close(ignored);
    // Only the pending accept is cancelled; serve() closes the acceptor itself on its way out.
    if (live->acceptor != nullptr) live->acceptor->cancel(ignored);
  });
  std::lock_guard status_lock(server.status->mutex);
  server.status->status.listening = false;
}

}  // namespace zelvo::media_upload
