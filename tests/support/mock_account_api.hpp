#pragma once

// An in-process stand-in for the account API: HTTPS on 127.0.0.1 (a port the
// system picks) with a certificate from a test CA made when the process first
// needs one, scripted answers, and every request recorded as it arrived.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::testing {

// PEM files of two test certificate authorities: `ca_file` signed the mock's
// certificate (valid for 127.0.0.1 and localhost), `other_ca_file` signed
// nothing the mock uses. Made once per process in a temporary directory.
struct TestCertificates {
  std::string ca_file;
  std::string other_ca_file;
};
const TestCertificates& test_certificates();

struct MockHeader {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent, still percent-encoded
  std::string path;    // target up to '?'
  std::string query;   // after '?', empty when none
  std::vector<MockHeader> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart

  // Value of the first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct MockAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<MockHeader> headers;
  // Declares the whole body's length but sends only this many bytes, then
  // drops the connection: a body that cannot be read to its end.
  std::optional<std::size_t> cut_after;

  static MockAnswer json(std::string body, int status = 200);
  static MockAnswer empty(int status);
  static MockAnswer redirect(std::string location, int status = 302);
};

class MockAccountApi {
 public:
  struct Options {
    bool tls = true;
  };

  MockAccountApi();
  explicit MockAccountApi(Options options);
  ~MockAccountApi();

  MockAccountApi(const MockAccountApi&) = delete;
  MockAccountApi& operator=(const MockAccountApi&) = delete;

  // "https://127.0.0.1:<port>" ("http://…" without TLS), no trailing slash.
  std::string origin() const;
  int port() const;

  // Answers requests whose method and target (path and query, encoded, as
  // sent) match, every time, until replaced. Unmatched requests get a 404.
  void on(std::string method, std::string target, MockAnswer answer);
  // Answers every request that no `on` matches.
  void otherwise(MockAnswer answer);

  // Makes each answer wait until `count` requests are in the server at the
  // same time (a request still alone after `patience` gets a 500 instead).
  void answer_together(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(5));

  std::vector<RecordedRequest> requests() const;
  // The single request received; throws when there were none or several.
  RecordedRequest only_request() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs one coroutine to its end on a private io_context and returns its value.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  // The future is fulfilled from asio's system executor, a moment after the
  // context runs out of work; a task that lost its work never gets there.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("run_sync: the task did not finish");
  }
  return future.get();
}

}  // namespace zelvo::testing
