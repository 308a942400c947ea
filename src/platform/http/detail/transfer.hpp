#pragma once

// One HTTP exchange (one hop: redirects are followed by the client, hop by hop)
// driven by the process-wide transfer thread. Internal to the http module.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/http/types.hpp"

namespace zelvo::platform::http::detail {

struct Hop {
  std::string url{};
  Method method = Method::get;
  std::vector<Header> headers{};
  std::shared_ptr<const Bytes> body{};  // null: no body; shared with the client for redirects
  ReadBody read_body = ReadBody::on_success;
  std::shared_ptr<const BodyProgress> progress{};
  ClientOptions options{};
  // A call's end, shared by all its hops; absent for a download.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  RequestKind kind = RequestKind::call;
};

struct HopResult {
  // too_large: the body passed options.limits.max_body_bytes and was dropped.
  enum class Kind { answered, unbuildable, unsent, too_large };
  Kind kind = Kind::unsent;
  int status = 0;
  std::vector<Header> headers{};
  // Where a redirect answer points, resolved against the hop's URL.
  std::optional<std::string> location{};
  BodyState body_state = BodyState::not_read;
  Bytes body{};
};

// Called once, on the transfer thread, unless the transfer is dropped unstarted.
// operation_aborted: cancelled.
using HopDone = std::move_only_function<void(std::error_code, HopResult)>;

class Transfer;

// Builds the transfer without starting it, so a caller can arrange its
// cancellation before any completion can happen.
std::shared_ptr<Transfer> prepare(Hop hop, HopDone done);
void start(const std::shared_ptr<Transfer>& transfer);
// Thread-safe; a finished transfer ignores it.
void cancel(const std::shared_ptr<Transfer>& transfer);

bool redirect_status(int status);

}  // namespace zelvo::platform::http::detail
