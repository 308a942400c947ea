#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/bytes.hpp"

namespace zelvo::platform::http {

enum class Method { get, post, put, delete_ };

std::string_view method_name(Method method);

struct Header {
  std::string name{};
  std::string value{};

  bool operator==(const Header&) const = default;
};

// Whether the body of the answer is read once its status is known. A body that
// is not read is dropped with the connection, so a refused answer can never
// hold a caller up.
enum class ReadBody { always, on_success, never };

// Follows a body as it arrives, for a caller that shows a download's progress.
// Only the body that is kept (the final answer's, not a redirect's) is reported.
// Both run on the client's transfer thread, one call after the other, and must
// not block.
struct BodyProgress {
  // Once, before the first byte: the length the answer announced, if it did.
  std::function<void(std::optional<std::uint64_t> content_length)> started{};
  // For every piece of the body as it is read.
  std::function<void(std::size_t length)> received{};
};

// Which time limits an exchange has (Limits::call_timeout, or the download
// limits: Limits::download_idle and the whole download's).
enum class RequestKind { call, download };

struct Request {
  Method method = Method::get;
  std::string url{};
  // Sent as given, after "Accept: */*". The client adds no Content-Type or
  // Content-Length of its own beyond the length of a body.
  std::vector<Header> headers{};
  // Absent: the request carries no body at all.
  std::optional<Bytes> body{};
  ReadBody read_body = ReadBody::on_success;
  // Absent: nobody follows the body.
  std::shared_ptr<const BodyProgress> progress{};
  RequestKind kind = RequestKind::call;
};

enum class BodyState {
  complete,  // read to its end
  not_read,  // dropped unread by the request's ReadBody choice
  broken,    // the connection failed or stalled before the body's end
};

struct Response {
  int status = 0;
  // The URL that gave this answer (after any redirects).
  std::string url{};
  // Headers of this answer in the order received, names as sent.
  std::vector<Header> headers{};
  BodyState body_state = BodyState::not_read;
  Bytes body{};

  // Value of the first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }

  bool operator==(const Response&) const = default;
};

// Without limits one silent server hangs a command for ever. A stalled
// exchange is one whose throughput stays under low_speed_bytes_per_second for
// low_speed_time, measured from the connection on, so a slow but moving
// transfer (a sound generation, a large download) still completes. A server
// that trickles a byte now and then stays above any such floor, so a call
// also has an overall limit, and a download (which takes as long as the file
// and the link make it) a limit on how long nothing may arrive.
struct Limits {
  std::chrono::milliseconds connect_timeout{30'000};  // name lookup, TCP and TLS handshake
  long low_speed_bytes_per_second = 1;
  std::chrono::seconds low_speed_time{120};
  // A call (RequestKind::call), from its start to its answer's last byte,
  // redirects included. Past it the exchange ends as a stalled one does.
  // Generous: a sound generation answers only once its sound is made.
  std::chrono::milliseconds call_timeout{300'000};
  // A download (RequestKind::download): nothing received for this long.
  std::chrono::milliseconds download_idle{60'000};
  // A download as a whole, from its start: download_allowance, plus its
  // expected length at download_floor_rate. The expected length is the
  // answer's Content-Length, or max_body_bytes when it names none. A server
  // that trickles a byte now and then never falls silent and stays above any
  // speed floor a poor link can keep; this ends it. 32 KiB/s is a poor mobile
  // link: a 4 MiB firmware image may take 3 minutes, a 256 MiB body 2.3 hours.
  std::chrono::milliseconds download_allowance{60'000};
  std::uint64_t download_floor_rate = 32 * 1024;  // bytes per second
  int max_redirects = 10;
  // An answer's body is read into memory: past this many bytes the exchange is
  // dropped (body_too_large_error). Larger than any catalogue, firmware image
  // (the largest flash holds 256 MiB) or media file the application handles.
  std::uint64_t max_body_bytes = std::uint64_t{256} * 1024 * 1024;
};

struct ClientOptions {
  Limits limits{};
  // PEM file of the certificate authorities to trust in place of the system's
  // store; empty: the system's store.
  std::string ca_file{};
  // PEM file of further authorities trusted besides the store above (a test
  // authority for a server on this machine); empty: none.
  std::string extra_ca_file{};
  // Refuses any URL, the first or a redirect's, that is not https.
  bool https_only = false;
  // False: ignore the proxy variables of the environment (tests on 127.0.0.1).
  bool use_proxy = true;
};

}  // namespace zelvo::platform::http
