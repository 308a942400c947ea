// The sign-in callback listener against real loopback clients on 127.0.0.1.

#include "lib/auth_callback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "dispatch_test_support.hpp"
#include "platform/runtime/runtime.hpp"

namespace zelvo::lib::auth_callback {
namespace {

using namespace std::chrono_literals;
using Json = platform::shell::Json;

// The state the sign-in drew, which the redirect must carry back.
constexpr const char* kState = "xyz";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nothing listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connected client socket, retried until the listener is open (or 5 s pass).
int connect_client(std::uint16_t port) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < give_up) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "the listener never opened";
  return -1;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the listener sends until it closes.
std::string receive_all(int fd) {
  std::string received;
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override { runtime.start(); }

  std::future<Result<Json>> start(std::uint16_t port, std::uint64_t timeout_ms, Limits limits = {}) {
    return runtime.spawn_future(wait(port, timeout_ms, kState, limits));
  }

  static Result<Json> outcome(std::future<Result<Json>>& call) {
    if (call.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the listener never answered";
      return fail("never answered");
    }
    return call.get();
  }

  // One request through a fresh listener: its answer to the call and what the
  // client received.
  std::pair<Result<Json>, std::string> exchange(std::string_view request) {
    const auto port = free_port();
    auto call = start(port, 5000);
    const int fd = connect_client(port);
    send_all(fd, request);
    std::string received = receive_all(fd);
    ::close(fd);
    return {outcome(call), received};
  }

  platform::runtime::Runtime runtime;
};

TEST_F(Listener, CompletesALoopbackSignInRedirect) {
  auto [answer, received] =
      exchange("GET /auth/callback?code=abc%20d&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"path":"/auth/callback","query":"code=abc%20d&state=xyz"})");
  EXPECT_EQ(received, answer_bytes());
  EXPECT_EQ(received.size(), 222u);
  EXPECT_TRUE(received.ends_with("Voduro.</p></body></html>"));
  EXPECT_NE(received.find("\r\nContent-Length: 123\r\n"), std::string::npos);
}

TEST(RequestReader, RequestLines) {
  struct Case {
    std::string request;
    Result<Target> expected;
  };
  const auto invalid = fail(std::string(kInvalidRequest));
  const Case cases[] = {
      {"GET /auth/callback HTTP/1.1\r\n\r\n", Target{"/auth/callback", ""}},
      {"GET /a?b?c HTTP/1.1\r\n", Target{"/a", "b?c"}},
      {"GET ?x HTTP/1.1\r\n", Target{"", "x"}},
      {"GET    /spaced   HTTP/1.1\r\n", Target{"/spaced", ""}},
      {"GET \t\u3000/wide\u00a0rest HTTP/1.1\n", Target{"/wide", ""}},
      {"GET /cut?code=ab", Target{"/cut", "code=ab"}},  // no line end: as far as it goes
      {"GET /bad\xff?q=\xc3 HTTP/1.1\r\n", Target{"/bad\ufffd", "q=\ufffd"}},
      {"POST /auth/callback HTTP/1.1\r\n", invalid},
      {"get /auth/callback HTTP/1.1\r\n", invalid},
      {"GET\r\n", invalid},
      {"GET \r\n", invalid},
      {"\r\nGET /late HTTP/1.1\r\n", invalid},
      {"", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(parse_request(c.request), c.expected);
  }
}

// The listener reads what one read brings, at most its buffer: a long target
// arrives cut.
TEST_F(Listener, ALongRedirectIsCutAtTheBuffer) {
  const std::string query = "state=xyz&" + std::string(5000, 'a');
  auto [answer, received] = exchange("GET /auth/callback?" + query + " HTTP/1.1\r\n");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["query"], query.substr(0, kReceiveBufferSize - std::string_view("GET /auth/callback?").size()));
  EXPECT_EQ(received, answer_bytes());
}

// Any local process may connect before the browser does; none of these holds
// the sign-in: each is closed unanswered and the redirect after them is served.
TEST_F(Listener, ConnectionsWithoutTheRedirectAreClosedAndTheNextTaken) {
  struct Case {
    const char* name;
    std::string sent;  // empty: nothing (the client stays silent or closes)
    bool close_at_once;
  };
  const Case cases[] = {
      {"silent", "", false},
      {"closes at once", "", true},
      {"another path", "GET /favicon.ico HTTP/1.1\r\n\r\n", false},
      {"the path as a prefix", "GET /auth/callbackx?code=1 HTTP/1.1\r\n\r\n", false},
      {"not a GET", "POST /auth/callback HTTP/1.1\r\n\r\n", false},
  };
  const auto port = free_port();
  auto call = start(port, 10000, Limits{.request_read = 100ms});
  for (const auto& c : cases) {
    const int fd = connect_client(port);
    if (c.close_at_once) {
      ::close(fd);
      continue;
    }
    if (!c.sent.empty()) send_all(fd, c.sent);
    EXPECT_EQ(receive_all(fd), "") << c.name;
    ::close(fd);
    EXPECT_NE(call.wait_for(0s), std::future_status::ready) << c.name;
  }
  const int fd = connect_client(port);
  send_all(fd, "GET /auth/callback?code=c&state=xyz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive_all(fd), answer_bytes());
  ::close(fd);
  auto answer = outcome(call);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["query"], "code=c&state=xyz");
}

// Any local process can send the browser's redirect with a state of its own
// (or none): each gets the short error page, and the sign-in goes on waiting
// for its own state, which may come percent-encoded.
TEST_F(Listener, CallbacksWithAnotherStateGetAnErrorPageAndTheNextIsTaken) {
  const char* wrong[] = {
      "code=c",
      "code=c&state=other",
      "code=c&state=",
      "code=c&state",
      "state=xy",
      "state=xyz%20",
      "State=xyz",
      "xstate=xyz",
      "error=access_denied&error_description=no",
      "state=other&state=xyz",  // the first one counts, as for the page
  };
  const auto port = free_port();
  auto call = start(port, 10000, Limits{.request_read = 100ms});
  for (const char* query : wrong) {
    const int fd = connect_client(port);
    send_all(fd, std::string("GET /auth/callback?") + query + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receive_all(fd), wrong_state_answer_bytes()) << query;
    ::close(fd);
    EXPECT_NE(call.wait_for(0s), std::future_status::ready) << query;
  }
  const int fd = connect_client(port);
  send_all(fd, "GET /auth/callback?code=c&st%61te=%78y%7a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive_all(fd), answer_bytes());
  ::close(fd);
  auto answer = outcome(call);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["query"], "code=c&st%61te=%78y%7a");

  const std::string_view page = wrong_state_answer_bytes();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n")) << page;
  const auto body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string_view::npos);
}

TEST(FormParameter, ReadsTheQueryAsThePageDoes) {
  struct Case {
    std::string query;
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {"code=1&state=abc", "abc"},
      {"state=a+b%20c", "a b c"},
      {"state=%zz%4", "%zz%4"},  // a "%" without two hex digits stays
      {"&&state=x&", "x"},
      {"state", ""},
      {"state==x", "=x"},
      {"st%61te=x", "x"},
      {"state=%FF", "\ufffd"},
      {"state=1&state=2", "1"},
      {"states=x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(form_parameter(c.query, "state"), c.state) << c.query;
}

TEST(RequestReader, TakesAnyBytesAsTheirLossyText) {
  // Sequences cut short at the end or before a line break, a stray
  // continuation byte, and an overlong form of a space (which is no space).
  const std::pair<std::string, Target> cases[] = {
      {"GET /x\xE2", Target{"/x\ufffd", ""}},
      {"GET /y?\xF0\x9F\x98\r\n", Target{"/y", "\ufffd"}},
      {"GET \x80/z\xC3", Target{"\ufffd/z\ufffd", ""}},
      {"GET /o\xC0\xA0k HTTP/1.1", Target{"/o\ufffd\ufffdk", ""}},
  };
  for (const auto& [request, target] : cases) EXPECT_EQ(parse_request(request), target) << request;
  EXPECT_EQ(parse_request("GET \xE2\x80"), Result<Target>(Target{"\ufffd", ""}));
  EXPECT_EQ(parse_request("GET \xE2\x80\xA8"), fail(std::string(kInvalidRequest)));  // U+2028 is white space
}

TEST_F(Listener, APortInUseCannotBeListenedOn) {
  const auto port = free_port();
  auto first = start(port, 5000);
  const int client = connect_client(port);  // the first call is listening now
  auto second = start(port, 5000);
  auto refused = outcome(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kOpenFailedPrefix) + "Address already in use");
  send_all(client, "GET /auth/callback?code=done&state=xyz HTTP/1.1\r\n\r\n");
  ::close(client);
  EXPECT_TRUE(outcome(first));
}

TEST_F(Listener, TimesOutAndFreesThePort) {
  const auto port = free_port();
  const Limits quick{.minimum_wait = 50ms};
  auto call = start(port, 0, quick);
  EXPECT_EQ(outcome(call), fail(std::string(kTimedOut)));
  // At once a new call listens on the same port and is served.
  auto again = start(port, 5000);
  const int fd = connect_client(port);
  send_all(fd, "GET /auth/callback?state=xyz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive_all(fd), answer_bytes());
  ::close(fd);
  EXPECT_TRUE(outcome(again));
}

TEST_F(Listener, AnIdleConnectionIsDroppedAtTheDeadline) {
  const auto port = free_port();
  const auto started = std::chrono::steady_clock::now();
  auto call = start(port, 0, Limits{.minimum_wait = 300ms});
  const int idle = connect_client(port);
  EXPECT_EQ(outcome(call), fail(std::string(kTimedOut)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(receive_all(idle), "");  // closed without an answer
  ::close(idle);

  auto again = start(port, 0, Limits{.minimum_wait = 50ms});
  EXPECT_EQ(outcome(again), fail(std::string(kTimedOut)));  // it could listen again
}

TEST(AuthCallbackDeadline, TheLimitIsRaisedToTheMinimumAndMayBeUnbounded) {
  const auto now = Clock::now();
  const Limits limits;
  struct Case {
    std::uint64_t timeout_ms;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {{0, 1000ms}, {999, 1000ms}, {1000, 1000ms}, {1001, 1001ms}, {300000, 300000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    EXPECT_EQ(deadline(now, c.timeout_ms, limits), now + c.wait);
  }
  EXPECT_EQ(deadline(now, UINT64_MAX, limits), std::nullopt);
  EXPECT_EQ(deadline(now, 400ULL * 365 * 24 * 3600 * 1000, limits), std::nullopt);  // 400 years
}

TEST(AuthCallbackDispatch, TheCommandServesTheRedirect) {
  zelvo::testing::HeadlessShell shell;
  const auto port = free_port();
  auto call = lib::test::dispatch_call(shell, "wait_for_cloud_auth_callback",
                                       Json{{"port", port}, {"timeoutMs", 5000}, {"expectedState", "s1"}});
  ASSERT_TRUE(call.handled);
  const int fd = connect_client(port);
  send_all(fd, "GET /auth/callback?code=c1&state=s1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive_all(fd), answer_bytes());
  ::close(fd);
  ASSERT_EQ(call.outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.outcome.get().answer, Json({{"path", "/auth/callback"}, {"query", "code=c1&state=s1"}}));
}

}  // namespace
}  // namespace zelvo::lib::auth_callback
