#include "platform/http/detail/transfer.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>

#include <asio/error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zelvo::platform::http::detail {

class Transfer {
 public:
  Transfer(Hop hop, HopDone done) : hop_(std::move(hop)), done_(std::move(done)) {}

  ~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when the easy handle cannot be made or refuses an option.
  bool configure();

  CURL* easy() const { return easy_; }

  // The outcome of curl's run of this transfer.
  HopResult outcome(CURLcode code);

  // Hands the result to the caller once; later calls do nothing.
  void finish(std::error_code ec, HopResult result) {
    if (finished_.exchange(true)) return;
    auto done = std::move(done_);
    done(ec, std::move(result));
  }

  bool finished() const { return finished_.load(); }

  // A download's limits, on the transfer thread only: the idle one, counted
  // from its start and from each piece of its answer, and the whole one,
  // counted from its start over the length it expects.
  void start_clock() { started_ = last_activity_ = std::chrono::steady_clock::now(); }
  void touch() { last_activity_ = std::chrono::steady_clock::now(); }
  std::optional<std::chrono::steady_clock::time_point> download_end() const;

  std::atomic<bool> cancel_requested{false};

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static CURLcode on_ssl_context(CURL* easy, void* ssl_context, void* self);

  bool skip_body() const;
  long response_code() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  Hop hop_;
  HopDone done_;
  std::atomic<bool> finished_{false};

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string method_;

  std::vector<Header> headers_;
  bool head_complete_ = false;
  bool body_decided_ = false;
  bool body_skipped_ = false;
  bool body_too_large_ = false;
  bool progress_started_ = false;
  Bytes body_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_activity_ = started_;
  std::optional<std::uint64_t> announced_length_;  // the final answer's Content-Length
};

namespace {

// The one thread that drives every transfer of the process: curl's multi
// interface waits on all their sockets at once, so no request holds a thread
// of its own. Each transfer still gets a connection of its own (no reuse, no
// shared caches), so calls stay independent of each other.
class Engine {
 public:
  static Engine& instance() {
    // Leaked on purpose: transfers may still be running while static objects
    // are destroyed at exit.
    static Engine* engine = new Engine();
    return *engine;
  }

  void submit(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> transfer) {
    transfer->cancel_requested = true;
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // A write to a socket that the peer closed must fail, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::vector<std::shared_ptr<Transfer>> added, cancelled;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        added.swap(incoming_);
        cancelled.swap(cancelled_);
      }
      for (auto& transfer : added) {
        if (transfer->cancel_requested) {
          transfer->finish(asio::error::operation_aborted, {});
        } else if (curl_multi_add_handle(multi_, transfer->easy()) != CURLM_OK) {
          transfer->finish({}, HopResult{.kind = HopResult::Kind::unbuildable});
        } else {
          transfer->start_clock();
          active_.emplace(transfer->easy(), transfer);
        }
      }
      added.clear();
      for (auto& transfer : cancelled) {
        if (auto it = active_.find(transfer->easy()); it != active_.end()) {
          curl_multi_remove_handle(multi_, transfer->easy());
          active_.erase(it);
          transfer->finish(asio::error::operation_aborted, {});
        }
      }
      cancelled.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        auto transfer = std::move(it->second);
        active_.erase(it);
        transfer->finish({}, transfer->outcome(code));
      }
      const int wait_ms = end_overdue_downloads();
      // Wakes for socket activity, curl's own timers (connect, low-speed and
      // call limits included), the next download limit or curl_multi_wakeup.
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Ends the downloads past their idle or whole limit, as a stalled exchange
  // ends; answers how long the loop may sleep until the next such limit.
  // curl's own timers and curl_multi_wakeup cut the sleep short, so an
  // application with nothing to download sleeps a minute at a time.
  int end_overdue_downloads() {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::minutes(1);
    std::vector<std::shared_ptr<Transfer>> idle;
    for (const auto& [easy, transfer] : active_) {
      const auto end = transfer->download_end();
      if (!end) continue;
      if (*end <= now) {
        idle.push_back(transfer);
      } else {
        next = std::min(next, *end);
      }
    }
    for (auto& transfer : idle) {
      curl_multi_remove_handle(multi_, transfer->easy());
      active_.erase(transfer->easy());
      transfer->finish({}, transfer->outcome(CURLE_OPERATION_TIMEDOUT));
    }
    if (!idle.empty()) return 0;  // a removal may have left curl work to do
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60000));
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancelled_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // transfer thread only
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return equals_ignoring_case(h.name, name); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

bool Transfer::configure() {
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return false;

  // The client's own fixed headers first, then the request's. Curl would add
  // "Expect: 100-continue" to larger bodies and a form content type to any
  // body; an empty "Name:" line keeps each of them out.
  std::vector<std::string> lines;
  if (!has_header(hop_.headers, "Accept")) lines.emplace_back("Accept: */*");
  if (!has_header(hop_.headers, "Expect")) lines.emplace_back("Expect:");
  for (const auto& header : hop_.headers) {
    // Curl reads "Name:" with nothing after it as "leave this header out";
    // "Name;" is how it sends one with an empty value.
    lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (hop_.body && !has_header(hop_.headers, "Content-Type")) lines.emplace_back("Content-Type:");
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return false;
    header_list_ = next;
  }

  method_ = std::string(method_name(hop_.method));
  const auto& limits = hop_.options.limits;
  bool ok = set(easy_, CURLOPT_URL, hop_.url.c_str()) &&
            set(easy_, CURLOPT_PROTOCOLS_STR, hop_.options.https_only ? "https" : "http,https") &&
            set(easy_, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) &&
            set(easy_, CURLOPT_NOSIGNAL, 1L) &&
            // Redirects are the client's, so it can decide which headers go along.
            set(easy_, CURLOPT_FOLLOWLOCATION, 0L) &&
            // A path segment "." or ".." is an argument, not a step in the path.
            set(easy_, CURLOPT_PATH_AS_IS, 1L) &&
            // A fresh connection for every exchange; nothing kept for the next one.
            set(easy_, CURLOPT_FRESH_CONNECT, 1L) && set(easy_, CURLOPT_FORBID_REUSE, 1L) &&
            set(easy_, CURLOPT_DNS_CACHE_TIMEOUT, 0L) && set(easy_, CURLOPT_SSL_SESSIONID_CACHE, 0L) &&
            set(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())) &&
            set(easy_, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second) &&
            set(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count())) &&
            set(easy_, CURLOPT_HTTPHEADER, header_list_) &&
            set(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header) && set(easy_, CURLOPT_HEADERDATA, this) &&
            set(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body) && set(easy_, CURLOPT_WRITEDATA, this);
  if (!ok) return false;

  if (hop_.deadline) {
    // What is left of the call for this hop; a call out of time still gets a
    // moment, so it ends as a timed-out exchange rather than an unbuildable one.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*hop_.deadline - std::chrono::steady_clock::now());
    if (!set(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)))) return false;
  }
  if (!hop_.options.use_proxy && !set(easy_, CURLOPT_NOPROXY, "*")) return false;
  if (!hop_.options.ca_file.empty()) {
    // The given authorities replace the system's store rather than add to it.
    if (!set(easy_, CURLOPT_CAINFO, hop_.options.ca_file.c_str()) ||
        !set(easy_, CURLOPT_CAPATH, static_cast<const char*>(nullptr))) {
      return false;
    }
  }

  if (!hop_.options.extra_ca_file.empty()) {
    if (!set(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context) ||
        !set(easy_, CURLOPT_SSL_CTX_DATA, this)) {
      return false;
    }
  }

  if (hop_.body) {
    ok = set(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_.body->size())) &&
         set(easy_, CURLOPT_POSTFIELDS,
             hop_.body->empty() ? "" : reinterpret_cast<const char*>(hop_.body->data()));
    if (!ok) return false;
    if (hop_.method != Method::post) ok = set(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (hop_.method == Method::get) {
    ok = set(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    // A body-less POST, PUT or DELETE: the method name alone, no body and no
    // body headers beyond those the caller gave.
    ok = set(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  return ok;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  t.touch();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim one (100 Continue) is replaced by the final one.
    t.headers_.clear();
    t.head_complete_ = false;
  } else if (line == "\r\n" || line == "\n") {
    const long code = t.response_code();
    if (code >= 200 || code < 100) {
      t.head_complete_ = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(t.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        t.announced_length_ = static_cast<std::uint64_t>(length);
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers_.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

std::optional<std::chrono::steady_clock::time_point> Transfer::download_end() const {
  if (hop_.kind != RequestKind::download) return std::nullopt;
  const auto& limits = hop_.options.limits;
  // A body past max_body_bytes is dropped anyway, whatever length was announced.
  const std::uint64_t expected = std::min(announced_length_.value_or(limits.max_body_bytes), limits.max_body_bytes);
  const double seconds = static_cast<double>(expected) / static_cast<double>(std::max<std::uint64_t>(limits.download_floor_rate, 1));
  // Bounded (at about 30 years) so that no setting overflows the clock.
  const auto at_floor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(std::min(seconds, 1e9)));
  return std::min(last_activity_ + limits.download_idle, started_ + limits.download_allowance + at_floor);
}

bool Transfer::skip_body() const {
  const long code = response_code();
  char* location = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
  if (redirect_status(static_cast<int>(code)) && location != nullptr) return true;
  switch (hop_.read_body) {
    case ReadBody::always: return false;
    case ReadBody::never: return true;
    case ReadBody::on_success: return code < 200 || code > 299;
  }
  return false;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  t.touch();
  if (!t.body_decided_) {
    t.body_decided_ = true;
    t.body_skipped_ = t.skip_body();
  }
  // Returning less than given makes curl drop the rest with the connection.
  if (t.body_skipped_) return 0;
  // Memory holds the body: one past the cap is dropped with its connection.
  if (t.body_.size() + size * count > t.hop_.options.limits.max_body_bytes) {
    t.body_too_large_ = true;
    t.body_.clear();
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  t.body_.insert(t.body_.end(), bytes, bytes + size * count);
  if (const auto& progress = t.hop_.progress) {
    if (!t.progress_started_) {
      t.progress_started_ = true;
      curl_off_t length = -1;
      std::optional<std::uint64_t> announced;
      if (curl_easy_getinfo(t.easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        announced = static_cast<std::uint64_t>(length);
      }
      if (progress->started) progress->started(announced);
    }
    if (progress->received) progress->received(size * count);
  }
  return size * count;
}

// Called once curl has loaded its own authorities into the TLS context: the
// extra file is added to them, not put in their place.
CURLcode Transfer::on_ssl_context(CURL*, void* ssl_context, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (store == nullptr || X509_STORE_load_file(store, t.hop_.options.extra_ca_file.c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

HopResult Transfer::outcome(CURLcode code) {
  HopResult result;
  if (body_too_large_) {
    result.kind = HopResult::Kind::too_large;
    return result;
  }
  const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && body_skipped_);
  if (!answered && !head_complete_) {
    switch (code) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_OUT_OF_MEMORY:
      case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_SSL_CACERT_BADFILE:
        result.kind = HopResult::Kind::unbuildable;
        break;
      default:
        result.kind = HopResult::Kind::unsent;
        break;
    }
    return result;
  }
  result.kind = HopResult::Kind::answered;
  result.status = static_cast<int>(response_code());
  result.headers = std::move(headers_);
  char* location = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    result.location = location;
  }
  if (!answered) {
    result.body_state = BodyState::broken;
  } else if (body_skipped_) {
    result.body_state = BodyState::not_read;
  } else {
    result.body_state = BodyState::complete;
    result.body = std::move(body_);
  }
  return result;
}

std::shared_ptr<Transfer> prepare(Hop hop, HopDone done) {
  return std::make_shared<Transfer>(std::move(hop), std::move(done));
}

void start(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer->configure()) {
    transfer->finish({}, HopResult{.kind = HopResult::Kind::unbuildable});
    return;
  }
  Engine::instance().submit(transfer);
}

void cancel(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->finished()) return;
  Engine::instance().cancel(transfer);
}

bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace zelvo::platform::http::detail
