#pragma once

// The controller's side of a media transfer: it is told a URL and fetches it
// over plain HTTP/1.1, one request per connection, reading the answer to the
// end. A test can pick the local address the request leaves from (another
// loopback address plays a stranger on the network) and send odd requests as
// they are.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::devsim {

struct HttpReply {
  int status = 0;        // from the status line
  std::string head;      // status line and headers, up to and including the blank line
  std::string body;      // everything after the head
};

struct FetchOptions {
  std::string method = "GET";
  std::string source_address{};  // empty: the system's choice
  std::chrono::milliseconds limit{5000};
};

// One request for the URL ("http://host:port/path", IPv6 hosts in brackets).
Result<HttpReply> fetch(std::string_view url, const FetchOptions& options = {});

// Connects to host:port, writes `request` unchanged, shuts the write side down
// when `close_after` is set, and reads until the server closes. Answers every
// byte received (empty when the server closed without a word).
Result<std::string> exchange(const std::string& host, std::uint16_t port, std::string_view request,
                             const FetchOptions& options = {}, bool close_after = false);

// Splits a received answer into status, head and body.
Result<HttpReply> parse_reply(const std::string& raw);

}  // namespace zelvo::devsim
