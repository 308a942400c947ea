/*
 * Runs an HTTP or HTTPS server on a free loopback port, records the requests it handles and
 * answers them from a table keyed by method and full target, with an empty 404 as the initial
 * fallback. For HTTPS it presents a certificate signed by a test authority made once per process,
 * whose certificate file clients can be told to trust. Requests are handled on the server's
 * threads while tests set answers and read records from their own, so one mutex guards what they
 * share. Requests can also be held until a given number has arrived, which shows whether a client
 * sends them concurrently.
 */
#include "mock_account_api.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zelvo::testing {
namespace {

// Header names ignore case, so "content-type" matches "Content-Type"; names of different length
// never match. The casts matter because `tolower` is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "mock account API: %s\n", what);
  std::abort();
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("cannot add a certificate extension");
  // X509_add_ext stores its own copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for `key`: a self-signed CA when `issuer` is null, else a
// server certificate for 127.0.0.1 and localhost signed by the issuer.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  // Gives each certificate of the process its own serial number. The counter has no lock; it
  // relies on the calls coming from the Authority constructor, which runs once.
  static long serial = 1;
  Cert cert(X509_new());
  if (!cert) die("X509_new failed");
  // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifiers are computed through this context: "hash" reads the subject's public key,
  // so the key must be set before this point, and "keyid:always" copies the issuer's subject key
  // identifier, so the CA needs its own extensions first.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (issuer == nullptr) {
    add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), ctx, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ctx, NID_ext_key_usage, "serverAuth");
    // Clients connect by IP address, and an address is matched against an IP entry here; a DNS
    // entry holding the same text would not do.
    add_extension(cert.get(), ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), ctx, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) die("X509_sign failed");
  return cert;
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) die("EVP_EC_gen failed");
  return key;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr || PEM_write_X509(file, cert) != 1) die("cannot write a certificate");
  std::fclose(file);
}

// The test authorities and the server certificate, made once per process. No
// private key ever touches the disk; the directory goes at exit.
class Authority {
 public:
  static Authority& instance() {
    // Built on first use, with other threads waiting until it is ready, and destroyed at process
    // exit. A mock without TLS does not need it.
    static Authority authority;
    return authority;
  }

  const TestCertificates& files() const { return files_; }
  X509* server_cert() const { return server_cert_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }

  ~Authority() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // end the process.
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  Authority() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-test-ca-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path only
    // after this call.
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    dir_ = pattern;

    // Both authority keys are locals and are freed when the constructor returns; only the server's
    // key is kept.
    Key ca_key = make_key();
    Cert ca = make_certificate(ca_key.get(), "Zelvo Test CA", nullptr, nullptr);
    // This authority signs nothing but itself, so a client that trusts only its file finds no
    // chain to the server certificate.
    Key other_key = make_key();
    Cert other = make_certificate(other_key.get(), "Unrelated Test CA", nullptr, nullptr);
    server_key_ = make_key();
    server_cert_ = make_certificate(server_key_.get(), "127.0.0.1", ca.get(), ca_key.get());

    files_.ca_file = (dir_ / "ca.pem").string();
    files_.other_ca_file = (dir_ / "other-ca.pem").string();
    write_pem(files_.ca_file, ca.get());
    write_pem(files_.other_ca_file, other.get());
  }

  std::filesystem::path dir_;
  TestCertificates files_;
  Key server_key_;
  Cert server_cert_;
};

}  // namespace

const TestCertificates& test_certificates() { return Authority::instance().files(); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    // The first match wins when a header is repeated; `header_count` tells whether it was.
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(headers, [&](const MockHeader& h) { return same_name(h.name, name); }));
}

MockAnswer MockAnswer::json(std::string body, int status) {
  MockAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

MockAnswer MockAnswer::empty(int status) {
  MockAnswer answer;
  answer.status = status;
  // With no content type and no body, `handle` sets no content at all, so no Content-Type header
  // is made up for the answer.
  answer.content_type.clear();
  return answer;
}

MockAnswer MockAnswer::redirect(std::string location, int status) {
  MockAnswer answer = empty(status);
  answer.headers.push_back({"Location", std::move(location)});
  return answer;
}

struct MockAccountApi::Impl {
  bool tls = true;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards the fields below it. Those above are set by the constructor before requests are served
  // and stay unchanged afterwards.
  mutable std::mutex mutex;
  std::condition_variable arrived_cv;
  std::map<std::pair<std::string, std::string>, MockAnswer> answers;
  MockAnswer fallback = MockAnswer::empty(404);
  std::vector<RecordedRequest> recorded;
  std::size_t together = 0;
  std::chrono::milliseconds patience{0};
  std::size_t arrived = 0;
  bool stopping = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = req.method;
    request.target = req.target;
    const auto question = req.target.find('?');
    // "/a?b=1" gives path "/a" and query "b=1". Without a question mark `question` is npos and the
    // whole target becomes the path. Neither part is percent-decoded.
    request.path = req.target.substr(0, question);
    if (question != std::string::npos) request.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) request.headers.push_back({name, value});
    request.body = req.body;
    request.remote_port = req.remote_port;

    MockAnswer answer;
    {
      std::unique_lock lock(mutex);
      // Recorded before any holding, so a request still waiting for others already shows in
      // `requests()`.
      recorded.push_back(request);
      // The key is the full target, query included: an answer for "/a" does not serve "/a?b=1".
      // The answer is copied before the wait, so a change made meanwhile does not reach a held
      // request.
      auto it = answers.find({req.method, req.target});
      answer = it != answers.end() ? it->second : fallback;
      if (together > 0) {
        ++arrived;
        arrived_cv.notify_all();
        // The wait releases the mutex so that others can get in. With `together` at 2, the first
        // request waits, the second raises `arrived` to 2 and both go on. The count never drops,
        // so later requests pass at once. A request whose patience runs out gets the 500 instead
        // of its own answer.
        if (!arrived_cv.wait_for(lock, patience, [&] { return stopping || arrived >= together; })) {
          answer = MockAnswer::json(R"({"error":"answered alone"})", 500);
        }
      }
    }

    res.status = answer.status;
    for (const auto& header : answer.headers) res.set_header(header.name, header.value);
    if (answer.cut_after) {
      // The provider runs after `handle` has returned and `answer` is gone, so the body is kept
      // alive by the shared pointer it captures.
      auto body = std::make_shared<std::string>(answer.body);
      const std::size_t cut = std::min(*answer.cut_after, body->size());
      // Declares the full length but sends only the first `cut` bytes. A 10-byte body cut after 4
      // announces 10, delivers 4 and then loses the connection.
      res.set_content_provider(body->size(), answer.content_type,
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                 return false;  // drops the connection before the declared end
                               });
    } else if (!answer.body.empty() || !answer.content_type.empty()) {
      res.set_content(answer.body, answer.content_type.c_str());
    }
  }
};

MockAccountApi::MockAccountApi() : MockAccountApi(Options{}) {}

MockAccountApi::MockAccountApi(Options options) : impl_(std::make_unique<Impl>()) {
  // The server writes to sockets the client may already have dropped.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->tls = options.tls;
  if (options.tls) {
    auto& authority = Authority::instance();
    impl_->server = std::make_unique<httplib::SSLServer>(authority.server_cert(), authority.server_key());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) die("the server cannot start");

  // The handlers keep a plain pointer to Impl, which is valid because the destructor joins the
  // server's thread before Impl goes.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // A request without Content-Length or Transfer-Encoding has no body (as
  // HTTP/1.1 says); the library would wait for the connection to close
  // instead, so such requests are answered before it tries to read one.
  impl_->server->set_pre_routing_handler([impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    impl->handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Matches any path, line breaks included, which "." would not. Choosing the answer is left to
  // `handle`.
  const char* any = R"([\s\S]*)";
  impl_->server->Get(any, handler);
  impl_->server->Post(any, handler);
  impl_->server->Put(any, handler);
  impl_->server->Delete(any, handler);
  impl_->server->Patch(any, handler);
  impl_->server->Options(any, handler);

  // Binding happens here, before the thread starts, so the port is known to callers and a failure
  // shows at once.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) die("cannot bind 127.0.0.1");
  impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  // stop() does nothing to a server whose loop has not started yet, which
  // would leave the destructor waiting for ever on a short test.
  for (int i = 0; !impl_->server->is_running(); ++i) {
    // 5000 sleeps of a millisecond each: at least five seconds before giving up.
    if (i == 5000) die("the server does not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

MockAccountApi::~MockAccountApi() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock so a held request cannot test the condition, miss the notification and
    // then sleep on. Released requests get their normal answer; without this, joining could last
    // until their patience ran out.
    impl_->stopping = true;
  }
  impl_->arrived_cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

std::string MockAccountApi::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int MockAccountApi::port() const { return impl_->port; }

void MockAccountApi::on(std::string method, std::string target, MockAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  // Setting the same method and target again replaces the earlier answer. The method is compared
  // exactly, so it must be in capitals as sent.
  impl_->answers.insert_or_assign({std::move(method), std::move(target)}, std::move(answer));
}

void MockAccountApi::otherwise(MockAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

void MockAccountApi::answer_together(std::size_t count, std::chrono::milliseconds patience) {
  std::lock_guard lock(impl_->mutex);
  impl_->together = count;
  impl_->patience = patience;
  // Earlier arrivals do not count towards the new group. A `count` of 0 turns holding off.
  impl_->arrived = 0;
}

std::vector<RecordedRequest> MockAccountApi::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Throws when there were no requests as well as when there were several, so a test cannot inspect
// the wrong one by mistake.
RecordedRequest MockAccountApi::only_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->recorded.size() != 1) {
    throw std::runtime_error("expected one request, the mock received " + std::to_string(impl_->recorded.size()));
  }
  return impl_->recorded.front();
}

// Forgets only the records; the answers and the count of arrivals stay.
void MockAccountApi::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace zelvo::testing
