#include "platform/http/client.hpp"

#include <curl/curl.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/detail/transfer.hpp"

namespace zelvo::platform::http {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header must reach the wire as one line exactly as given: a line break in
// a value (a token pasted with its newline) would end the header early and
// could smuggle another one in.
bool valid_header(const Header& header) {
  if (header.name.empty()) return false;
  if (!std::ranges::all_of(header.name, [](char c) { return token_char(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return std::ranges::all_of(header.value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// Scheme, host (lower case) and port (the scheme's default when none is
// written) of an absolute http or https URL.
std::optional<Origin> origin_of(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  std::ranges::transform(*host, host->begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return Origin{*scheme, *host, *port};
}

void drop_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::ranges::any_of(names, [&](std::string_view name) { return equals_ignoring_case(h.name, name); });
  });
}

// One exchange on the transfer thread, as an asynchronous operation of the
// awaiting coroutine: its completion comes back on the coroutine's executor,
// and the coroutine's cancellation drops the exchange.
asio::awaitable<detail::HopResult> perform(detail::Hop hop) {
  auto initiate = [](auto handler, detail::Hop hop) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Counted as outstanding work, so the executor's context does not run out
    // of work while the exchange is away on the transfer thread.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    detail::HopDone done = [handler = std::move(handler), work](std::error_code ec, detail::HopResult result) mutable {
      asio::post(work, [handler = std::move(handler), ec, result = std::move(result)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, std::move(result));
      });
    };
    auto transfer = detail::prepare(std::move(hop), std::move(done));
    if (slot.is_connected()) {
      slot.assign([transfer](asio::cancellation_type) { detail::cancel(transfer); });
    }
    detail::start(transfer);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, detail::HopResult)>(
      std::move(initiate), asio::use_awaitable, std::move(hop));
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

namespace {

// A free coroutine holding its own copy of the options: a Client may well be a
// temporary that is gone before the coroutine first runs.
asio::awaitable<Result<Response>> send_request(ClientOptions options, Request request) {
  if (!std::ranges::all_of(request.headers, valid_header)) co_return fail(std::string(kBuilderError));
  auto origin = origin_of(request.url);
  if (!origin) co_return fail(std::string(kBuilderError));
  if (options.https_only && origin->scheme != "https") co_return fail(builder_error(request.url));

  std::shared_ptr<const Bytes> body;
  if (request.body) body = std::make_shared<const Bytes>(std::move(*request.body));

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.kind == RequestKind::call) deadline = std::chrono::steady_clock::now() + options.limits.call_timeout;

  int redirects = 0;
  for (;;) {
    // Built as a named value: g++ 12 destroys a temporary aggregate inside a
    // co_await expression twice.
    detail::Hop next_hop{
        .url = request.url,
        .method = request.method,
        .headers = request.headers,
        .body = body,
        .read_body = request.read_body,
        .progress = request.progress,
        .options = options,
        .deadline = deadline,
        .kind = request.kind,
    };
    auto hop = co_await perform(std::move(next_hop));
    switch (hop.kind) {
      case detail::HopResult::Kind::unbuildable: co_return fail(std::string(kBuilderError));
      case detail::HopResult::Kind::unsent: co_return fail(sending_error(request.url));
      case detail::HopResult::Kind::too_large:
        co_return fail(body_too_large_error(request.url, options.limits.max_body_bytes));
      case detail::HopResult::Kind::answered: break;
    }

    if (detail::redirect_status(hop.status) && hop.location) {
      if (redirects >= options.limits.max_redirects) co_return fail(redirect_error(request.url));
      const auto next = origin_of(*hop.location);
      if (!next || (options.https_only && next->scheme != "https")) co_return fail(redirect_error(*hop.location));
      ++redirects;
      if (*next != *origin) drop_headers(request.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
      const bool to_get = hop.status == 303 ? request.method != Method::get
                                            : (hop.status == 301 || hop.status == 302) && request.method == Method::post;
      if (to_get) {
        request.method = Method::get;
        body.reset();
        drop_headers(request.headers, {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
      }
      request.url = *hop.location;
      origin = next;
      continue;
    }

    co_return Response{
        .status = hop.status,
        .url = request.url,
        .headers = std::move(hop.headers),
        .body_state = hop.body_state,
        .body = std::move(hop.body),
    };
  }
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}

asio::awaitable<Result<Response>> Client::send(Request request) const { return send_request(options_, std::move(request)); }

}  // namespace zelvo::platform::http
