// The one-shot media server with the simulated controller fetching over
// loopback: what it answers to whom, when it ends, and what its status shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "devsim/media_download.hpp"
#include "media_upload/media_server.hpp"
#include "media_upload/sha256_and_size.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::media_upload {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

Endpoint endpoint_of(const std::string& url) {
  static const std::regex form(R"(http://\[?([0-9a-f.:]+)\]?:(\d+)(/.*))");
  std::smatch m;
  if (!std::regex_match(url, m, form)) return {};
  return {m[1], static_cast<std::uint16_t>(std::stoi(m[2])), m[3]};
}

std::string ok_head(std::size_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(size) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
}

std::string content_of_size(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return content;
}

class MediaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.start();
    platform::log::set_sink([this](platform::log::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex);
      if (stream == platform::log::Stream::err) lines.emplace_back(line);
    });
  }
  void TearDown() override {
    stop();
    runtime.stop();
    platform::log::set_sink({});
  }

  Result<StartedUpload> start_serving(const std::filesystem::path& file, const std::string& device = "127.0.0.1") {
    return start(runtime.executor(), file, device, limits);
  }

  // Waits until the server's task has ended (its status no longer listening).
  UploadStatus ended_status() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (status().listening && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return status();
  }

  bool logged(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  platform::runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  zelvo::testing::TempDir dir;
  Limits limits{.window = 10s, .accept_poll = 20ms, .request_head = 300ms};
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(MediaServer, RefusesWhatItCannotServeAndLeavesNoServerBehind) {
  const auto small = dir.write("small.mp3", "ID3 small");
  struct Case {
    std::filesystem::path file;
    std::string device;
    std::string error;
  } cases[] = {
      {dir.write("empty.mp3", ""), "127.0.0.1", "that file is empty"},
      {dir.write("over.mp3", content_of_size(kMaxFileSize + 1)), "127.0.0.1",
       "that file is 2.0 MB — the device accepts at most 2 MB"},
      {dir.write("three.mp3", content_of_size(3 * 1024 * 1024)), "127.0.0.1",
       "that file is 3.0 MB — the device accepts at most 2 MB"},
      {dir.path() / "missing.mp3", "127.0.0.1",
       "could not read " + (dir.path() / "missing.mp3").string() + ": No such file or directory"},
      {small, "fe80::1%lo", "'fe80::1%lo' is not an IP address"},
      {small, "controller.local", "'controller.local' is not an IP address"},
      {small, "127.1", "'127.1' is not an IP address"},
  };
  for (const auto& c : cases) {
    // A server that runs when the start begins is stopped even when the start fails.
    ASSERT_TRUE(start_serving(small));
    auto refused = start_serving(c.file, c.device);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(status(), UploadStatus{});
  }
}

// The picker hands over any path: a named pipe would hold the worker that opens
// it until some writer comes, and /dev/zero has no end to hash or read.
TEST_F(MediaServer, RefusesPipesAndDevicesWithoutWaitingOnThem) {
  const auto pipe = dir.path() / "pipe.mp3";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {pipe, std::filesystem::path("/dev/zero"), dir.path()}) {
    const std::string refusal = "could not read " + path.string() + ": not a regular file";
    // Run apart, so a wait that never ends fails the test instead of hanging it:
    // a writer lets a stuck open go; a read of /dev/zero is left to the exit.
    auto within_limit = [&](auto call) {
      auto done = std::make_shared<std::promise<std::string>>();
      auto outcome = done->get_future();
      std::thread([done, call] { done->set_value(call()); }).detach();
      if (outcome.wait_for(10s) == std::future_status::ready) return outcome.get();
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      return std::string("still waiting after 10 s");
    };
    EXPECT_EQ(within_limit([path] {
                auto digest = sha256_and_size(path);
                return digest ? std::string("hashed") : digest.error();
              }),
              refusal);
    EXPECT_EQ(within_limit([this, path] {
                auto started = start_serving(path);
                return started ? std::string("served") : started.error();
              }),
              refusal);
    EXPECT_EQ(status(), UploadStatus{});
  }
}

TEST_F(MediaServer, HandsTheFileOnceToTheDevice) {
  const std::string content = content_of_size(kMaxFileSize);  // the largest accepted
  const auto file = dir.write("show.mp3", content);
  auto started = start_serving(file);
  ASSERT_TRUE(started) << started.error();
  EXPECT_THAT(started->url, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32})"));
  auto digest = sha256_and_size(file);
  ASSERT_TRUE(digest);
  EXPECT_EQ(started->sha256, digest->sha256);
  EXPECT_EQ(started->size, digest->size);
  EXPECT_EQ(status(), (UploadStatus{.listening = true}));

  auto fetched = devsim::fetch(started->url);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->head, ok_head(content.size()));
  EXPECT_TRUE(fetched->body == content);

  EXPECT_EQ(ended_status(), (UploadStatus{.listening = false, .connections = 1, .served = true,
                                          .bytes_sent = content.size()}));
  EXPECT_TRUE(logged("[media-upload] served 2097152 bytes to 127.0.0.1:"));
  EXPECT_TRUE(logged("[media-upload] serving " + file.string() + " on " + started->url));
  // One download only: the port is closed now.
  EXPECT_FALSE(devsim::fetch(started->url));
  // The final status stays until the server is stopped.
  EXPECT_TRUE(status().served);
  stop();
  EXPECT_EQ(status(), UploadStatus{});
}

TEST_F(MediaServer, AnswersEveryOtherRequestWith404AndKeepsWaiting) {
  const auto file = dir.write("a.mp3", "ID3 frames");
  auto started = start_serving(file);
  ASSERT_TRUE(started) << started.error();
  const auto at = endpoint_of(started->url);
  ASSERT_EQ(at.path.size(), 33u);
  const std::string tail = " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string refused[] = {
      "GET " + at.path + "?x=1" + tail,
      "get " + at.path + tail,
      "POST " + at.path + tail,
      "GET /" + tail,
      "GET " + at.path + "/" + tail,
      "GET /x" + at.path + tail,
  };
  for (const auto& request : refused) {
    auto answer = devsim::exchange(at.host, at.port, request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, kNotFound) << request;
  }
  EXPECT_TRUE(logged("asked for something else — 404"));

  // The right request from anyone but the device: closed unanswered (unread,
  // so the system may answer with a reset).
  auto stranger = devsim::exchange(at.host, at.port, "GET " + at.path + tail, {.source_address = "127.0.0.2"});
  EXPECT_TRUE(!stranger || stranger->empty()) << *stranger;
  EXPECT_TRUE(logged("[media-upload] 127.0.0.2:"));
  EXPECT_TRUE(logged("is not the device 127.0.0.1 — closed"));

  // A look at the headers is answered but is not the download.
  auto head = devsim::fetch(started->url, {.method = "HEAD"});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->head, ok_head(10));
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(status(), (UploadStatus{.listening = true, .connections = 8}));

  // A request line ended by a bare line feed is read the same.
  auto served = devsim::exchange(at.host, at.port, "GET " + at.path + " HTTP/1.1\nHost: x\r\n\r\n");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, ok_head(10) + "ID3 frames");
  EXPECT_EQ(ended_status(), (UploadStatus{.listening = false, .connections = 9, .served = true, .bytes_sent = 10}));
}

// A poll of a millisecond: the accept and the timer racing it finish close
// together over and over while the device keeps asking, and neither side of
// the race may touch the server's state from another thread.
// A plain TCP client of the test's own: connects from `from`, optionally with a
// tiny receive window, sends `request` and reads nothing until asked.
class RawClient {
 public:
  RawClient(const Endpoint& to, const std::string& from, std::string_view request, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(to.port);
    ::inet_pton(AF_INET, to.host.c_str(), &remote.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    if (connected_ && !request.empty()) connected_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) > 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Whether the server closes the connection, having sent nothing, within `limit`.
  bool closed_unanswered_within(std::chrono::milliseconds limit) const {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Connections from anyone but the device are closed as soon as they come, so
// silent ones cannot keep the device waiting for their request time.
TEST_F(MediaServer, StrangersAreClosedAtOnceAndNeverDelayTheDevice) {
  limits.request_head = 10s;
  auto started = start_serving(dir.write("a.mp3", "ID3 frames"));
  ASSERT_TRUE(started) << started.error();
  const auto at = endpoint_of(started->url);
  std::vector<std::unique_ptr<RawClient>> strangers;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    strangers.push_back(std::make_unique<RawClient>(at, from, ""));
    ASSERT_TRUE(strangers.back()->connected()) << from;
  }
  // Each of them would hold the server for the whole request time otherwise.
  auto served = devsim::fetch(started->url, {.limit = 3s});
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body, "ID3 frames");
  for (const auto& stranger : strangers) EXPECT_TRUE(stranger->closed_unanswered_within(1s));
  EXPECT_FALSE(logged("bad request"));
}

// A device that takes the header but never reads the body cannot keep the
// server past its transfer limit; stop() ends a connection still being read.
TEST_F(MediaServer, TheDownloadAndAStoppedConnectionEndWithinTheirLimits) {
  limits.transfer = 300ms;
  limits.request_head = 10s;
  limits.send_buffer = 4096;  // so the system cannot take the whole file at once
  const std::string big = content_of_size(kMaxFileSize);
  auto started = start_serving(dir.write("big.mp3", big));
  ASSERT_TRUE(started) << started.error();
  const auto at = endpoint_of(started->url);
  RawClient stalled(at, "127.0.0.1", "GET " + at.path + " HTTP/1.1\r\nHost: x\r\n\r\n", 4096);
  ASSERT_TRUE(stalled.connected());
  const auto ended = ended_status();
  EXPECT_FALSE(ended.listening);
  EXPECT_FALSE(ended.served);
  ASSERT_TRUE(ended.error);
  EXPECT_THAT(*ended.error, HasSubstr("the transfer was cut short: not done within 300 ms"));

  auto again = start_serving(dir.write("a.mp3", "ID3"));
  ASSERT_TRUE(again) << again.error();
  RawClient silent(endpoint_of(again->url), "127.0.0.1", "");
  ASSERT_TRUE(silent.connected());
  // The server has taken the connection and waits for its request.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (status().connections == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(status().connections, 1u);
  stop();
  EXPECT_TRUE(silent.closed_unanswered_within(2s));
}

TEST_F(MediaServer, ServesWhileTheAcceptRacesAShortPoll) {
  limits.accept_poll = 1ms;
  const auto file = dir.write("a.mp3", "ID3 frames");
  auto started = start_serving(file);
  ASSERT_TRUE(started) << started.error();
  constexpr std::uint32_t kLooks = 60;
  for (std::uint32_t i = 0; i < kLooks; ++i) {
    auto head = devsim::fetch(started->url, {.method = "HEAD"});
    ASSERT_TRUE(head) << head.error();
    ASSERT_EQ(head->head, ok_head(10));
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 15)));
  }
  auto served = devsim::fetch(started->url);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body, "ID3 frames");
  EXPECT_EQ(ended_status(),
            (UploadStatus{.listening = false, .connections = kLooks + 1, .served = true, .bytes_sent = 10}));
}

TEST_F(MediaServer, DropsBadRequestsWithoutAnAnswer) {
  auto started = start_serving(dir.write("a.mp3", "ID3"));
  ASSERT_TRUE(started) << started.error();
  const auto at = endpoint_of(started->url);
  struct Case {
    std::string sent;
    bool close_after;
    std::string reason;
  } cases[] = {
      {"", false, "client sent no request in time"},
      {"", true, "client closed before sending a request"},
      {"GET " + at.path + " HTTP/1.1\r\n", true, "client closed before sending a request"},
      {std::string(8193, 'a'), false, "request head too large"},
  };
  for (const auto& c : cases) {
    auto answer = devsim::exchange(at.host, at.port, c.sent, {}, c.close_after);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "") << c.reason;
    EXPECT_TRUE(logged("[media-upload] 127.0.0.1:")) << c.reason;
    EXPECT_TRUE(logged(" bad request: " + c.reason)) << c.reason;
  }
  EXPECT_EQ(status(), (UploadStatus{.listening = true, .connections = 4}));
  auto fetched = devsim::fetch(started->url);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->body, "ID3");
}

TEST_F(MediaServer, EndsWhenTheDeviceNeverFetches) {
  limits.window = 100ms;
  ASSERT_TRUE(start_serving(dir.write("a.mp3", "ID3")));
  EXPECT_EQ(ended_status(), (UploadStatus{.error = "the device never fetched the file"}));
}

TEST_F(MediaServer, StopAndANewStartEndTheServerThatRuns) {
  const auto file = dir.write("a.mp3", "ID3");
  auto first = start_serving(file);
  ASSERT_TRUE(first) << first.error();
  auto second = start_serving(file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(endpoint_of(first->url).path, endpoint_of(second->url).path);

  // The first server lets go of its port within one accept poll.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (devsim::exchange(endpoint_of(first->url).host, endpoint_of(first->url).port, "", {.limit = 200ms}, true) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(devsim::exchange(endpoint_of(first->url).host, endpoint_of(first->url).port, "", {}, true));

  stop();
  EXPECT_EQ(status(), UploadStatus{});
  stop();  // nothing left to stop
  EXPECT_EQ(status(), UploadStatus{});
  const auto second_at = endpoint_of(second->url);
  const auto later = std::chrono::steady_clock::now() + 2s;
  while (devsim::exchange(second_at.host, second_at.port, "", {.limit = 200ms}, true) &&
         std::chrono::steady_clock::now() < later) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(devsim::fetch(second->url));
}

TEST_F(MediaServer, AnIpv6DeviceGetsABracketedUrl) {
  if (!local_ip_toward("::1")) GTEST_SKIP() << "no IPv6 loopback here";
  auto started = start_serving(dir.write("a.mp3", "ID3"), "::1");
  ASSERT_TRUE(started) << started.error();
  EXPECT_THAT(started->url, ::testing::MatchesRegex(R"(http://\[::1\]:[0-9]+/[0-9a-f]{32})"));
  auto fetched = devsim::fetch(started->url);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->body, "ID3");
}

}  // namespace
}  // namespace zelvo::media_upload
