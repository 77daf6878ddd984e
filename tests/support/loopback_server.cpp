#include "tests/support/loopback_server.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/test_certificates.hpp"

namespace corvane::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::filesystem::path make_temp_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("loopback server: could not create a temporary directory");
  }
  return pattern;
}

X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

using Handler = std::function<Reply(const Received&)>;

// What answers one method and path: a fixed reply or a handler. A fixed reply is shared by every
// request for it and its body is sent from that one copy: in an instrumented build, copying a
// body of tens of megabytes (a release archive) takes seconds, longer than a client waits for
// the response head.
struct Route {
  std::shared_ptr<const Reply> fixed;
  Handler handler;
};

}  // namespace

Reply Reply::json(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::status_only(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

Reply Reply::dropped() {
  Reply reply;
  reply.drop = true;
  return reply;
}

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t Received::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      headers, [&](const auto& header) { return iequals(header.first, name); }));
}

struct LoopbackServer::State {
  std::filesystem::path directory;
  std::filesystem::path ca_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  // Set while the server makes its own first request (see warm_up): answered, never recorded.
  bool warming_up = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<Received> received;

  void warm_up();

  // Waits `duration`, or less when the server stops. Returns false when it stopped.
  bool wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !stopping_cv.wait_for(lock, duration, [&] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Received got;
    got.method = req.method;
    got.path = req.path;
    got.target = req.target;
    got.headers.assign(req.headers.begin(), req.headers.end());
    got.body = req.body;

    Route route;
    {
      std::lock_guard lock(mutex);
      if (warming_up) {
        res.status = 204;
        return;
      }
      received.push_back(got);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) route = it->second;
    }
    Reply made;
    if (!route.fixed) made = route.handler ? route.handler(got) : Reply::status_only(404);
    const Reply& reply = route.fixed ? *route.fixed : made;

    if (reply.drop || (reply.delay.count() > 0 && !wait(reply.delay))) {
      // Cut the TCP connection under the TLS session: the client sees it end with no answer.
      if (req.ssl != nullptr) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      res.status = 500;
      return;
    }

    res.status = reply.status;
    const bool shared_body = route.fixed && !route.fixed->body.empty();
    if (shared_body || reply.body_delay.count() > 0 || reply.cut_after || reply.piece > 0) {
      auto body = shared_body ? std::shared_ptr<const std::string>(route.fixed, &route.fixed->body)
                              : std::make_shared<const std::string>(std::move(made.body));
      std::size_t end = std::min(reply.cut_after.value_or(body->size()), body->size());
      auto body_delay = reply.body_delay;
      const std::size_t piece = reply.piece;
      auto between = reply.between_pieces;
      res.set_content_provider(
          body->size(), "",
          [this, body, end, body_delay, piece, between](std::size_t offset, std::size_t length,
                                                        httplib::DataSink& sink) {
            if (offset == 0 && body_delay.count() > 0 && !wait(body_delay)) return false;
            if (offset >= end) return false;  // ends the connection before the declared length
            if (piece > 0 && offset > 0 && offset % piece == 0 && between && !between(offset))
              return false;
            std::size_t n = std::min(length, end - offset);
            if (piece > 0) n = std::min(n, piece - offset % piece);
            return sink.write(body->data() + offset, n);
          });
      res.headers.erase("Content-Type");
    } else {
      res.body = std::move(made.body);
    }
    for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);
  }
};

// cpp-httplib builds function-local statics (the set of methods its request-line parser knows)
// on the first of its worker threads to parse a request, and the next worker reads them. The
// library is not built for ThreadSanitizer, which therefore misses the guard that orders the two,
// and reports a race when nothing else does: the first worker may go on to wait in a delayed reply
// without writing to a socket again. So the first server of the process asks itself for a page,
// over TLS and trusting only its own authority, before any test may: that worker writes the
// answer after building the statics, and every later request is read after that write.
void LoopbackServer::State::warm_up() {
  {
    std::lock_guard lock(mutex);
    warming_up = true;
  }
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(ca_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(std::chrono::seconds(30));
  const httplib::Result result = client.Get("/");
  {
    std::lock_guard lock(mutex);
    warming_up = false;
  }
  if (!result || result->status != 204) {
    throw std::runtime_error("loopback server: its request to itself failed");
  }
}

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : state_(std::make_unique<State>()) {
  TestCertificates certs = make_test_certificates(options.dns_names);
  state_->directory = make_temp_directory();
  state_->ca_file = write_pem(state_->directory / "test-ca.pem", certs.ca_pem);

  X509* cert = read_cert(certs.server_cert_pem);
  EVP_PKEY* key = read_key(certs.server_key_pem);
  state_->server = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!state_->server->is_valid()) throw std::runtime_error("loopback server: TLS setup failed");

  State* state = state_.get();
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    state->serve(req, res);
  };
  const std::string any = R"(.*)";
  state_->server->Get(any, handler);
  state_->server->Post(any, handler);
  state_->server->Put(any, handler);
  state_->server->Patch(any, handler);
  state_->server->Delete(any, handler);
  state_->server->Options(any, handler);

  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("loopback server: could not bind 127.0.0.1");
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so a server dropped before then would
  // never stop: wait for the loop (connections made meanwhile would wait in the backlog anyway).
  while (!state_->server->is_running()) std::this_thread::yield();

  static std::once_flag warmed_up;
  try {
    std::call_once(warmed_up, [state] { state->warm_up(); });
  } catch (...) {
    state_->server->stop();
    state_->thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(state_->directory, ignored);
    throw;
  }
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopping_cv.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(state_->directory, ignored);
}

std::uint16_t LoopbackServer::port() const {
  return static_cast<std::uint16_t>(state_->port);
}

std::string LoopbackServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

const std::filesystem::path& LoopbackServer::ca_file() const {
  return state_->ca_file;
}

const std::filesystem::path& LoopbackServer::directory() const {
  return state_->directory;
}

std::string LoopbackServer::connect_to(std::string_view host) const {
  return std::string(host) + ":443:127.0.0.1:" + std::to_string(state_->port);
}

void LoopbackServer::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] =
      Route{std::make_shared<const Reply>(std::move(reply)), {}};
}

void LoopbackServer::on(std::string method, std::string path,
                        std::function<Reply(const Received&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] = Route{nullptr, std::move(handler)};
}

void LoopbackServer::sequence(std::string method, std::string path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("loopback server: empty sequence");
  auto script = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto next = std::make_shared<std::size_t>(0);
  auto mutex = std::make_shared<std::mutex>();
  on(std::move(method), std::move(path), [script, next, mutex](const Received&) {
    std::lock_guard lock(*mutex);
    std::size_t index = std::min(*next, script->size() - 1);
    ++*next;
    return (*script)[index];
  });
}

std::vector<Received> LoopbackServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<Received> LoopbackServer::received(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Received> out;
  for (const auto& r : state_->received) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace corvane::test
