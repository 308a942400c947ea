/*
 * Exercises the HTTP client against servers inside the test process: a mock API for ordinary
 * exchanges, and raw loopback sockets that stay silent or trickle for the time limits. The send
 * helper builds a client from options, runs one request to its end and returns a response or an
 * error text, so a failure is compared as a value with what the error functions build. A body that
 * breaks off after a complete head is not such a failure: it comes back as a response whose
 * body_state is broken. The raw servers take one connection each, on a thread that their
 * destructor joins.
 */
#include "platform/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/timeout.hpp"
#include "support/mock_account_api.hpp"

namespace zelvo::platform::http {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::MockAccountApi;
using zelvo::testing::MockAnswer;
using zelvo::testing::run_sync;
using zelvo::testing::test_certificates;

// The starting point for nearly every client here. It trusts the mock's certificate authority and
// leaves proxies out, so one configured on the machine cannot come between the client and a
// loopback server.
ClientOptions trusting_test_ca() {
  ClientOptions options;
  options.ca_file = test_certificates().ca_file;
  options.use_proxy = false;
  return options;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The temporary client lives until the end of the full expression, so it is still there while
// run_sync drives its coroutine.
Result<Response> send(const ClientOptions& options, Request request) {
  return run_sync(Client(options).send(std::move(request)));
}

// A listening TCP socket on 127.0.0.1 and a port of the system's choice.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is 0 in the zeroed address, which lets the system choose; getsockname then reads back
  // the choice. Once listen has returned a client may connect, even before accept is called,
  // because the connection waits in the queue.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the test server cannot listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Accepts TCP connections on 127.0.0.1 and never says a word; notes when the
// client hangs up.
class SilentServer {
 public:
  SilentServer() {
    fd_ = listen_on_loopback(port_);
    // Started in the constructor's body, when the flags have their first values and port_ is
    // filled in, so url can be used as soon as the constructor returns.
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      accepted_ = true;
      char buffer[4096];
      // Reads and discards until recv gives 0 for a closed connection or -1 for an error; both
      // count as hanging up.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      hung_up_ = true;
      ::close(client);
    });
  }
  // Shutting down the listening socket wakes a thread still waiting in accept. A thread already in
  // recv ends only when the client hangs up, so the request has to be over, or dropped, before the
  // server is destroyed; otherwise the join waits.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/api/devices";
  }
  bool accepted() const { return accepted_; }
  bool hung_up() const { return hung_up_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Written by the server's thread and read by the test's, hence atomic.
  std::atomic<bool> accepted_{false};
  std::atomic<bool> hung_up_{false};
};

// Answers one connection on 127.0.0.1 slowly: `head` at once, then `trickle`
// one byte every `period` (the head's own bytes too, when `head` is cut short),
// then `rest` at once, then silence until the client hangs up.
class TricklingServer {
 public:
  // `period` is the pause before each trickled byte, so 1000 bytes at 20 ms would take 20 s, far
  // longer than the limits under test.
  TricklingServer(std::string head, std::string trickle, std::chrono::milliseconds period, std::string rest = {})
      : head_(std::move(head)), trickle_(std::move(trickle)), rest_(std::move(rest)), period_(period) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set first, so a trickle still under way stops after its current byte and the join
  // does not wait for the rest.
  ~TricklingServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    // The request head may arrive in several pieces and ends at the blank line. Only then does the
    // server begin its answer.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // MSG_NOSIGNAL turns writing to a closed connection into an error return, where SIGPIPE would
    // otherwise end the test process. A false result stops the trickle, as the client has gone.
    auto write = [&](std::string_view bytes) {
      return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    bool open = write(head_);
    for (std::size_t i = 0; open && i < trickle_.size() && !stopping_; ++i) {
      std::this_thread::sleep_for(period_);
      open = write(std::string_view(trickle_).substr(i, 1));
    }
    if (open) write(rest_);
    // Silence until the client hangs up (or the server goes).
    while (!stopping_ && ::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
  }

  std::string head_, trickle_, rest_;
  std::chrono::milliseconds period_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Polls 200 times with 10 ms between, about two seconds, because a server thread notices a hang-up
// slightly later than the client causes it. The last check catches a change during the final
// sleep.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(HttpStatusText, CodeThenStandardReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(409), "409 Conflict");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a standard phrase keeps its number and gets a fixed text.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpUtf8Lossy, ReplacesEachInvalidSequenceOnce) {
  const auto lossy = [](std::string_view raw) { return utf8_lossy(as_bytes(raw)); };
  EXPECT_EQ(lossy("plain \xC3\xA9 text"), "plain \xC3\xA9 text");
  // The literal is split because `\xFFb` would be read as one longer hex escape.
  EXPECT_EQ(lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy("\xE2\x82"), "\xEF\xBF\xBD");                    // truncated three-byte sequence
  // C0 can begin no sequence and AF is then a stray continuation, which makes two replacements;
  // the cut-short E2 82 above is one.
  EXPECT_EQ(lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");        // overlong '/'
  EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy(""), "");
}

TEST(HttpClientTls, TrustsTheGivenAuthorityAndRefusesOthers) {
  MockAccountApi api;
  api.on("GET", "/api/devices", MockAnswer::json(R"({"devices":[]})"));
  const std::string url = api.origin() + "/api/devices";

  auto answer = send(trusting_test_ca(), {.url = url});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body_state, BodyState::complete);
  EXPECT_EQ(text_of(answer->body), R"({"devices":[]})");
  EXPECT_EQ(answer->header("content-type"), "application/json");

  // Only the authority differs from the exchange that worked, so the certificate is the only
  // reason left to fail. The text is the general one for a request that got no answer and does not
  // mention TLS.
  ClientOptions unknown = trusting_test_ca();
  unknown.ca_file = test_certificates().other_ca_file;
  EXPECT_EQ(send(unknown, {.url = url}), Result<Response>(fail(sending_error(url))));

  ClientOptions system_store = trusting_test_ca();
  // With ca_file empty the client falls back on the system's store, which does not know the test
  // authority.
  system_store.ca_file.clear();
  EXPECT_EQ(send(system_store, {.url = url}), Result<Response>(fail(sending_error(url))));

  EXPECT_EQ(api.requests().size(), 1u);  // the refused handshakes never got to a request
}

TEST(HttpClientRequests, MethodHeadersAndBodyReachTheServerAsGiven) {
  MockAccountApi api;
  api.otherwise(MockAnswer::json("{}"));
  struct Case {
    const char* name;
    Request request;
    const char* method;
    std::string body;
    // nullopt requires the header to be absent, which is not the same as present and empty.
    std::optional<std::string> content_type;
    std::optional<std::string> content_length;
  };
  // The %2F has to arrive still escaped; decoding it would turn the path into /api/x/y and name
  // another resource.
  const std::string url = api.origin() + "/api/x%2Fy?limit=20";
  std::vector<Case> cases;
  cases.push_back({"GET", {.method = Method::get, .url = url}, "GET", "", std::nullopt, std::nullopt});
  cases.push_back({"POST with JSON",
                   {.method = Method::post,
                    .url = url,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = bytes_of(R"({"a":1})")},
                   "POST", R"({"a":1})", "application/json", "7"});
  cases.push_back({"PUT of bytes without a type",
                   {.method = Method::put, .url = url, .body = bytes_of("\x01\x02\x03")},
                   "PUT", "\x01\x02\x03", std::nullopt, "3"});
  // Without a body no length is sent at all. In the next case the caller supplies the header, and
  // it must be passed on.
  cases.push_back({"POST without body", {.method = Method::post, .url = url}, "POST", "", std::nullopt, std::nullopt});
  cases.push_back({"POST with its own zero length",
                   {.method = Method::post, .url = url, .headers = {{"Content-Length", "0"}}},
                   "POST", "", std::nullopt, "0"});
  cases.push_back({"DELETE", {.method = Method::delete_, .url = url}, "DELETE", "", std::nullopt, std::nullopt});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.clear_requests();
    c.request.headers.push_back({"Authorization", "Bearer tok en"});
    auto answer = send(trusting_test_ca(), c.request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto seen = api.only_request();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/api/x%2Fy?limit=20");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Content-Type"), c.content_type);
    EXPECT_EQ(seen.header("Content-Length"), c.content_length);
    // Counted as well as read, since a length from the caller and one added by the client could
    // both be there.
    EXPECT_EQ(seen.header_count("Content-Length"), c.content_length ? 1u : 0u);
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok en");
    // No case sets Accept; the client adds it, and only once.
    EXPECT_EQ(seen.header("Accept"), "*/*");
    EXPECT_EQ(seen.header_count("Accept"), 1u);
    // Neither header was asked for, so neither may appear. An Expect header would have the client
    // hold its body back until the server agrees.
    EXPECT_FALSE(seen.header("Expect").has_value());
    EXPECT_FALSE(seen.header("User-Agent").has_value());
  }
}

TEST(HttpClientRequests, UnbuildableRequestsSendNothing) {
  MockAccountApi api;
  const std::string url = api.origin() + "/api/devices";
  // A line break inside a header value would begin a new header on the wire. These values are
  // refused before anything is sent, with an error that names no URL.
  for (const char* token : {"line\nbreak", "carriage\rreturn", "nul\x01"}) {
    EXPECT_EQ(send(trusting_test_ca(), {.url = url, .headers = {{"Authorization", std::string("Bearer ") + token}}}),
              Result<Response>(fail(std::string(kBuilderError))));
  }
  EXPECT_EQ(send(trusting_test_ca(), {.url = ""}), Result<Response>(fail(std::string(kBuilderError))));
  EXPECT_EQ(send(trusting_test_ca(), {.url = "not a url"}), Result<Response>(fail(std::string(kBuilderError))));

  ClientOptions https_only = trusting_test_ca();
  https_only.https_only = true;
  // This URL is well formed and only its scheme is refused, so the error can name it, unlike for
  // the empty and the malformed one.
  EXPECT_EQ(send(https_only, {.url = "http://127.0.0.1:1/api"}),
            Result<Response>(fail(builder_error("http://127.0.0.1:1/api"))));
  EXPECT_TRUE(api.requests().empty());
}

TEST(HttpClientBodies, ReadOnlyWhatTheCallerAsksFor) {
  MockAccountApi api;
  api.on("GET", "/refused", MockAnswer::json("not provisioned", 409));
  api.on("GET", "/fine", MockAnswer::json(R"({"ok":true})"));
  MockAnswer cut = MockAnswer::json(R"({"devices":[1,2,3]})");
  // Breaks the body off early while status and headers still arrive whole.
  cut.cut_after = 5;
  api.on("GET", "/cut", cut);
  MockAnswer cut_refusal = MockAnswer::json("a long refusal text", 409);
  cut_refusal.cut_after = 3;
  api.on("GET", "/cut-refusal", cut_refusal);

  struct Case {
    const char* target;
    ReadBody read;
    int status;
    BodyState state;
    std::string body;
  };
  // on_success leaves the body of a 409 alone and reads that of a 200, always reads the 409's too,
  // and never skips even a 200's. In the last two rows the body breaks off: the exchange still
  // counts as answered, with its status, and only the body state shows the loss.
  const Case cases[] = {
      {"/refused", ReadBody::on_success, 409, BodyState::not_read, ""},
      {"/refused", ReadBody::always, 409, BodyState::complete, "not provisioned"},
      {"/fine", ReadBody::on_success, 200, BodyState::complete, R"({"ok":true})"},
      {"/fine", ReadBody::never, 200, BodyState::not_read, ""},
      {"/cut", ReadBody::on_success, 200, BodyState::broken, ""},
      {"/cut-refusal", ReadBody::always, 409, BodyState::broken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = send(trusting_test_ca(), {.url = api.origin() + c.target, .read_body = c.read});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body_state, c.state);
    // What a broken body holds is not compared in this test; the state is what tells the caller
    // not to use it.
    if (c.state != BodyState::broken) {
      EXPECT_EQ(text_of(answer->body), c.body);
    }
  }
}

// A body is read into memory only up to the cap: one byte more fails the
// exchange with its own text, whatever the status.
TEST(HttpClientBodies, AreCappedInMemory) {
  MockAccountApi api;
  const std::string at_cap(1000, 'a');
  api.on("GET", "/at-cap", MockAnswer::json(at_cap));
  api.on("GET", "/over", MockAnswer::json(at_cap + "b"));
  api.on("GET", "/over-refusal", MockAnswer::json(at_cap + "b", 409));
  ClientOptions options = trusting_test_ca();
  // The cap is inclusive: 1000 bytes pass and 1001 do not.
  options.limits.max_body_bytes = 1000;

  auto fits = send(options, {.url = api.origin() + "/at-cap"});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(text_of(fits->body), at_cap);
  for (const char* target : {"/over", "/over-refusal"}) {
    const auto url = api.origin() + target;
    // The 409 needs ReadBody::always. With on_success its body would not be read, and the cap
    // would not come into play.
    EXPECT_EQ(send(options, {.url = url, .read_body = ReadBody::always}),
              Result<Response>(fail(body_too_large_error(url, 1000))))
        << target;
  }
  EXPECT_EQ(body_too_large_error("https://h/x", 1000),
            "the answer from https://h/x is larger than 1000 bytes, more than any catalogue, firmware or media file, "
            "so it was not read");
  // The default is a whole number of MiB, 268435456 bytes, and is shown in that unit, while 1000
  // stays in bytes.
  EXPECT_EQ(body_too_large_error("https://h/x", ClientOptions{}.limits.max_body_bytes),
            "the answer from https://h/x is larger than 256 MiB, more than any catalogue, firmware or media file, "
            "so it was not read");
}

// Two mocks let a redirect stay on one origin or cross to another. Each keeps its own record of
// requests, which shows who received what.
class HttpClientRedirects : public ::testing::Test {
 protected:
  MockAccountApi first;
  MockAccountApi second;  // another origin: same host, another port
};

TEST_F(HttpClientRedirects, AuthorizationStaysWithItsOrigin) {
  first.on("GET", "/api/here", MockAnswer::redirect("/api/there"));
  first.on("GET", "/api/there", MockAnswer::json(R"("same origin")"));
  first.on("GET", "/api/away", MockAnswer::redirect(second.origin() + "/api/landing", 307));
  second.on("GET", "/api/landing", MockAnswer::json(R"("other origin")"));
  // X-Trace is there for contrast: it follows the redirect to the other origin, so Authorization
  // is held back on purpose and not lost along with all headers.
  const std::vector<Header> headers{{"Authorization", "Bearer secret-token"}, {"X-Trace", "1"}};

  auto same = send(trusting_test_ca(), {.url = first.origin() + "/api/here", .headers = headers});
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(text_of(same->body), R"("same origin")");
  // The response carries the address that answered in the end, not the one first asked for.
  EXPECT_EQ(same->url, first.origin() + "/api/there");
  ASSERT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(first.requests()[1].header("Authorization"), "Bearer secret-token");

  auto other = send(trusting_test_ca(), {.url = first.origin() + "/api/away", .headers = headers});
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(text_of(other->body), R"("other origin")");
  const auto landed = second.only_request();
  EXPECT_FALSE(landed.header("Authorization").has_value());
  EXPECT_EQ(landed.header("X-Trace"), "1");
}

TEST_F(HttpClientRedirects, MethodAndBodyFollowTheRedirectKind) {
  first.on("POST", "/see-other", MockAnswer::redirect("/result", 303));
  first.on("POST", "/temporary", MockAnswer::redirect("/result", 307));
  first.on("PUT", "/found", MockAnswer::redirect("/result", 302));
  // Serves /result for whichever method arrives, so a wrong method shows in the record of requests
  // and not as a failed exchange.
  first.otherwise(MockAnswer::json("{}"));
  const std::vector<Header> json{{"Content-Type", "application/json"}};

  struct Case {
    const char* target;
    Method method;
    const char* then_method;
    std::string then_body;
  };
  // 303 turns the POST into a GET and drops its body, 307 repeats method and body, and 302 leaves
  // a PUT as it was.
  const Case cases[] = {
      {"/see-other", Method::post, "GET", ""},
      {"/temporary", Method::post, "POST", R"({"a":1})"},
      {"/found", Method::put, "PUT", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    first.clear_requests();
    auto answer = send(trusting_test_ca(),
                       {.method = c.method, .url = first.origin() + c.target, .headers = json, .body = bytes_of(R"({"a":1})")});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto requests = first.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.then_method);
    EXPECT_EQ(requests[1].body, c.then_body);
    // Content-Type describes the body, so it must go when the body goes and stay when it stays.
    EXPECT_EQ(requests[1].header("Content-Type").has_value(), !c.then_body.empty());
  }
}

TEST_F(HttpClientRedirects, TenInARowAreFollowedTheEleventhFails) {
  // /hop/0 to /hop/10 are eleven redirects and /hop/11 is the answer. Starting at /hop/1 follows
  // ten and arrives. Starting at /hop/0 uses up its ten on reaching /hop/10, whose own redirect is
  // one too many, so the error names /hop/10.
  for (int i = 0; i < 11; ++i) {
    first.on("GET", "/hop/" + std::to_string(i), MockAnswer::redirect("/hop/" + std::to_string(i + 1)));
  }
  first.on("GET", "/hop/11", MockAnswer::json(R"("arrived")"));

  auto ten = send(trusting_test_ca(), {.url = first.origin() + "/hop/1"});
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(text_of(ten->body), R"("arrived")");

  EXPECT_EQ(send(trusting_test_ca(), {.url = first.origin() + "/hop/0"}),
            Result<Response>(fail(redirect_error(first.origin() + "/hop/10"))));
}

TEST_F(HttpClientRedirects, HttpsOnlyRefusesARedirectToPlainHttp) {
  // A live server that could answer, so its empty record shows that the client declined the step
  // and did not merely fail to connect.
  MockAccountApi plain({.tls = false});
  first.on("GET", "/downgrade", MockAnswer::redirect(plain.origin() + "/api"));
  ClientOptions options = trusting_test_ca();
  options.https_only = true;
  // The error names the address that was refused, not the one that redirected there.
  EXPECT_EQ(send(options, {.url = first.origin() + "/downgrade"}),
            Result<Response>(fail(redirect_error(plain.origin() + "/api"))));
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClientLimits, ASilentServerIsGivenUpWithTheSendingText) {
  SilentServer server;
  ClientOptions options = trusting_test_ca();
  // Over plain http the connection is made at once, so the connect timeout cannot end this call. A
  // full second without data does.
  options.limits.low_speed_time = 1s;
  const auto url = server.url("http");
  EXPECT_EQ(send(options, {.url = url}), Result<Response>(fail(sending_error(url))));
  // Shows that the failure came from the silence after connecting and not from a refused
  // connection.
  EXPECT_TRUE(server.accepted());
}

TEST(HttpClientLimits, AStalledTlsHandshakeHitsTheConnectTimeout) {
  SilentServer server;
  ClientOptions options = trusting_test_ca();
  // The server accepts the TCP connection but never answers the TLS handshake. The handshake
  // counts as part of connecting, so this limit covers it as well.
  options.limits.connect_timeout = 300ms;
  const auto url = server.url("https");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send(options, {.url = url}), Result<Response>(fail(sending_error(url))));
  // Far above 300 ms to allow for a busy machine; it only has to rule out that a much longer limit
  // ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpClientLimits, AnAbandonedRequestDropsItsConnection) {
  SilentServer server;
  const auto url = server.url("http");
  // The results are nested: the outer one says whether the time ran out, the inner one would hold
  // the client's own outcome. Here the outer one fails after 200 ms, well before the silent server
  // could trip the client's default limits.
  auto outcome = run_sync(runtime::with_timeout(Client(trusting_test_ca()).send({.url = url}), 200ms));
  EXPECT_EQ(outcome, Result<Result<Response>>(fail(runtime::timeout_message(200ms))));
  // Giving up must also close the socket, or an abandoned request would go on holding a
  // connection. The server sees that as the end of its recv loop.
  EXPECT_TRUE(eventually([&] { return server.hung_up(); }));
}

// A byte every 20 ms keeps any speed floor happy: a call still ends at its
// overall limit, and a download is ended only by silence.
TEST(HttpClientLimits, TricklingServersMeetTheCallAndIdleLimits) {
  ClientOptions options = trusting_test_ca();
  // In 300 ms about 15 bytes trickle in, fewer than the 40 the head announces, so a call is cut
  // off in the middle of its body.
  options.limits.call_timeout = 300ms;
  options.limits.download_idle = 300ms;
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
  const std::string body(40, 'b');
  struct Case {
    const char* name;
    std::string head, trickle, rest;
    RequestKind kind;
    // The failure, or the answer's body state and body.
    bool fails;
    BodyState body_state;
    // Empty for a broken body, because the bytes that did arrive are not handed over.
    std::string kept;
  };
  // The first head lacks its closing blank line, so there is no answer to return and the call
  // fails; with a complete head, running out of time only marks the body broken. The slow download
  // needs 40 times 20 ms, about 800 ms, and completes because no single gap reaches the idle
  // limit. The silent one gets 5 of its 40 bytes and then nothing.
  const Case cases[] = {
      {"a call whose head never ends", "HTTP/1.1 200 OK\r\n", std::string(1000, 'X'), "", RequestKind::call, true,
       BodyState::not_read, ""},
      {"a call whose body never ends", ok_head, std::string(1000, 'b'), "", RequestKind::call, false,
       BodyState::broken, ""},
      {"a slow download that keeps moving", ok_head, body, "", RequestKind::download, false, BodyState::complete,
       body},
      {"a download that falls silent", ok_head, "", body.substr(0, 5), RequestKind::download, false,
       BodyState::broken, ""},
  };
  for (const auto& c : cases) {
    TricklingServer server(c.head, c.trickle, 20ms, c.rest);
    const auto url = server.url();
    const auto started = std::chrono::steady_clock::now();
    auto answer = send(options, {.url = url, .kind = c.kind});
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.fails) {
      EXPECT_EQ(answer, Result<Response>(fail(sending_error(url)))) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(answer->body_state, c.body_state) << c.name;
      EXPECT_EQ(text_of(answer->body), c.kept) << c.name;
    }
    if (c.body_state == BodyState::complete) {
      // Forty pauses of 20 ms last at least 800 ms, so 600 leaves some slack and is still twice
      // the call limit.
      EXPECT_GT(took, 600ms) << c.name << ": the download outlasted the call limit";
    } else {
      // curl counts a call's time in whole milliseconds and may round a part of
      // one up, so it can end the call up to a millisecond early; the idle limit
      // is counted on our own clock.
      const auto earliest = c.kind == RequestKind::call ? 300ms - 1ms : 300ms;
      EXPECT_GE(took, earliest) << c.name;
      EXPECT_LT(took, 5s) << c.name;
    }
  }
}

// A server that trickles a byte every 20 ms never falls silent and stays
// above the speed floor: a download still ends once it has taken longer than
// its allowance plus its expected length at the floor rate, the length the
// answer announced or, without one, the largest body taken.
TEST(HttpClientLimits, ATricklingDownloadEndsAtItsWholeLimit) {
  ClientOptions options = trusting_test_ca();
  // Gaps of 20 ms stay far below this, so the idle limit is not what ends these downloads.
  options.limits.download_idle = 300ms;
  options.limits.download_allowance = 300ms;
  options.limits.download_floor_rate = 10'000;  // 1000 bytes: 100 ms more
  // Takes the place of the length when none is announced, so both rows get the same limit: 300 ms
  // plus 1000 bytes at 10000 a second, 400 ms in all. The whole trickle would take 20 s.
  options.limits.max_body_bytes = 1000;
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"with its length announced", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
      {"without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    TricklingServer server(c.head, std::string(1000, 'b'), 20ms);
    const auto url = server.url();
    const auto started = std::chrono::steady_clock::now();
    auto answer = send(options, {.url = url, .kind = RequestKind::download});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // The head had arrived, so hitting the whole limit gives a response with a broken body and not
    // an error.
    EXPECT_EQ(answer->body_state, BodyState::broken) << c.name;
    EXPECT_GE(took, 400ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST(HttpClientIndependence, EveryCallHasItsOwnConnection) {
  MockAccountApi api;
  api.otherwise(MockAnswer::json("{}"));
  // One client object serves both calls, so a new connection for the second cannot be put down to
  // a new client.
  const Client client(trusting_test_ca());
  ASSERT_TRUE(run_sync(client.send({.url = api.origin() + "/a"})).has_value());
  ASSERT_TRUE(run_sync(client.send({.url = api.origin() + "/b"})).has_value());
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The client's port as the server sees it. A connection kept open and used again would show the
  // same one twice.
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);

  // Two at once: each answer waits until both requests are in the server.
  api.clear_requests();
  // If the client ran its calls one after the other, the first would wait for an answer that
  // depends on the second.
  api.answer_together(2);
  asio::io_context context;
  auto a = asio::co_spawn(context, client.send({.url = api.origin() + "/a"}), asio::use_future);
  auto b = asio::co_spawn(context, client.send({.url = api.origin() + "/b"}), asio::use_future);
  // Both coroutines run on this one thread, and only inside run. Calling get on a future before it
  // would block for good, as nothing else would drive them.
  context.run();
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 200);
}

TEST(HttpClientTrust, AnExtraAuthorityIsTrustedBesidesTheStore) {
  MockAccountApi api;
  api.on("GET", "/x", MockAnswer::json("{}"));
  // The system's store does not know the mock's test authority; the extra file does.
  ClientOptions options;
  options.use_proxy = false;
  auto refused = send(options, Request{.url = api.origin() + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sending_error(api.origin() + "/x"));
  // One field is changed and the rest stays, so the extra file alone turns the refusal into an
  // answer.
  options.extra_ca_file = test_certificates().ca_file;
  auto trusted = send(options, Request{.url = api.origin() + "/x"});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
  // A file that cannot be read builds no client.
  options.extra_ca_file = "/nonexistent/ca.pem";
  // A bad path gives the builder's error and not the sending one, so it cannot be mistaken for a
  // server that is not trusted.
  EXPECT_EQ(send(options, Request{.url = api.origin() + "/x"}), Result<Response>(fail(std::string(kBuilderError))));
}

TEST(HttpClientProgress, TheKeptBodyIsFollowedFromItsAnnouncedLengthToItsEnd) {
  MockAccountApi api;
  // Long enough that it may arrive in several pieces, which is why the received lengths are
  // summed.
  const std::string body(200000, 'b');
  MockAnswer file;
  file.body = body;
  file.content_type = "application/octet-stream";
  api.on("GET", "/file", file);
  api.on("GET", "/moved", MockAnswer::redirect(api.origin() + "/file"));

  // A list and not a flag, so that a second call would show. An empty optional would stand for an
  // answer that announces no length.
  std::vector<std::optional<std::uint64_t>> started;
  std::size_t received = 0;
  auto progress = std::make_shared<BodyProgress>();
  // The callbacks refer to the locals above. That holds because send runs the exchange to its end
  // before it returns.
  progress->started = [&](std::optional<std::uint64_t> length) { started.push_back(length); };
  progress->received = [&](std::size_t length) { received += length; };
  auto answer = send(trusting_test_ca(), Request{.url = api.origin() + "/moved", .progress = progress});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body.size(), body.size());
  // Once, for the file the redirect led to, not for the redirect's own answer.
  EXPECT_EQ(started, (std::vector<std::optional<std::uint64_t>>{body.size()}));
  // The pieces add up to the file exactly, so nothing is reported twice and the redirect's own
  // answer adds nothing.
  EXPECT_EQ(received, body.size());
}

}  // namespace
}  // namespace zelvo::platform::http
