#pragma once

#include <asio/awaitable.hpp>

#include "platform/common/result.hpp"
#include "platform/http/messages.hpp"
#include "platform/http/types.hpp"

namespace zelvo::platform::http {

// An HTTP/1.1 client with TLS on libcurl. Cheap to make: callers make one per
// command. Every exchange opens its own connection and keeps nothing after it
// (no connection pool, cookies or session cache), so calls stay independent.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed up to
// limits.max_redirects in a row. The Authorization header never goes along to
// another origin (scheme, host or port); 303, and 301/302 after a POST,
// continue as a GET without the body and its content headers.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // The answer (any status), or a failure text: kBuilderError for a request
  // that cannot be built (a header with a control character, a malformed URL),
  // builder_error(url) for a URL refused by https_only, sending_error(url) when
  // the exchange fails before the answer's head (connect time-out, stall, a
  // call's overall limit and a download's idle and whole limits included), redirect_error(url)
  // past the redirect limit. A body that breaks
  // off after the head is reported in the Response (BodyState::broken); a body
  // past limits.max_body_bytes fails the exchange with body_too_large_error.
  //
  // Cancellable: a cancelled exchange is dropped with its connection and the
  // awaiting coroutine sees asio::error::operation_aborted.
  asio::awaitable<Result<Response>> send(Request request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace zelvo::platform::http
