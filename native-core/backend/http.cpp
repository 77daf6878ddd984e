#include "native-core/backend/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>

#include "native-core/backend/curl_library.hpp"
#include "native-core/backend/hosts.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// One exchange in flight: what the callbacks fill in.
struct Exchange {
  const CurlLibrary* curl = nullptr;
  const BodyDecision* decide = nullptr;
  CURL* easy = nullptr;
  Head head;
  bool head_done = false;
  BodyPolicy policy;
  std::string body;
  std::size_t received = 0;
  bool too_large = false;
  bool declined = false;
  bool stopped = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (ex->head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) heads before it are forgotten.
    ex->head.headers.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    ex->curl->easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;
    ex->head.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    ex->head_done = true;
    ex->policy = (*ex->decide)(ex->head);
    if (!ex->policy.read) {
      ex->declined = true;
      return 0;  // stops the transfer: the body is never read
    }
    return n;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->head.headers.push_back({std::string(name), std::string(value)});
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->head_done || !ex->policy.read) {
    ex->declined = true;
    return 0;
  }
  if (ex->received + n > ex->policy.limit) {
    ex->too_large = true;
    return 0;  // stops the transfer before the rest arrives
  }
  ex->received += n;
  if (ex->policy.sink) {
    if (!ex->policy.sink(std::string_view(data, n))) {
      ex->stopped = true;
      return 0;
    }
    return n;
  }
  ex->body.append(data, n);
  return n;
}

// Owners of libcurl's handles; they exist only once the library has been loaded.
struct SlistFree {
  void operator()(curl_slist* list) const { (*curl_library())->slist_free_all(list); }
};
struct EasyFree {
  void operator()(CURL* easy) const { (*curl_library())->easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { (*curl_library())->multi_cleanup(multi); }
};

}  // namespace

struct Client::Impl {
  Settings settings;
  // Made by the first exchange, which is also the first use of libcurl.
  std::once_flag share_once;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share != nullptr) (*curl_library())->share_cleanup(share);
  }

  // Connections, TLS sessions and name lookups are shared by every request of this client.
  CURLSH* shared(const CurlLibrary& curl) {
    std::call_once(share_once, [&] {
      share = curl.share_init();
      if (share == nullptr) return;
      curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl.share_setopt(share, CURLSHOPT_USERDATA, this);
      curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    });
    return share;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

Settings api_settings(std::string origin, std::optional<std::filesystem::path> trust_store) {
  Settings s;
  s.origin = std::move(origin);
  s.https_only = true;
  s.proxy = Proxy::Environment;
  s.connect_timeout = std::chrono::seconds(3);
  s.total_timeout = std::chrono::seconds(10);
  s.user_agent = std::string(kUserAgent);
  s.trust_store = std::move(trust_store);
  return s;
}

Settings catalog_settings(std::string origin, std::optional<std::filesystem::path> trust_store) {
  Settings s = api_settings(std::move(origin), std::move(trust_store));
  s.connect_timeout = std::chrono::seconds(5);
  s.total_timeout = std::chrono::seconds(60);
  return s;
}

std::optional<std::string_view> Head::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Head::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::optional<std::uint64_t> Head::content_length() const {
  auto value = find("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text,
                             [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool declares_json(const Head& head) {
  std::string_view type = head.find("content-type").value_or("");
  if (!visible_ascii(type)) type = {};
  return trim(type.substr(0, type.find(';'))) == "application/json";
}

std::expected<std::shared_ptr<Client>, std::string> Client::build(Settings settings) {
  // libcurl is loaded by the first exchange, not here: clients are made as the companion
  // starts, their first request comes later.
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const Settings& Client::settings() const {
  return impl_->settings;
}

std::expected<Response, SendFailure> Client::perform(const Request& request,
                                                     const BodyDecision& decide,
                                                     std::stop_token stop) const {
  const Settings& s = impl_->settings;
  if (s.https_only && !request.url.starts_with("https://")) {
    return std::unexpected(SendFailure{SendError::Failed, "URL scheme is not https"});
  }
  // Neither loaded nor set up once the process is ending: no one is left to take the answer.
  const CurlUse use;
  if (!use) return std::unexpected(SendFailure{SendError::Canceled, "canceled"});
  const auto& loaded = curl_library();
  if (!loaded) return std::unexpected(SendFailure{SendError::Failed, loaded.error()});
  const CurlLibrary& curl = **loaded;
  CURLSH* share = impl_->shared(curl);
  std::unique_ptr<CURL, EasyFree> easy(curl.easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl.multi_init());
  if (share == nullptr || !easy || !multi) {
    return std::unexpected(SendFailure{SendError::Failed, "could not create a transfer"});
  }
  CURL* e = easy.get();
  Exchange ex;
  ex.curl = &curl;
  ex.decide = &decide;
  ex.easy = e;
  std::array<char, CURL_ERROR_SIZE> error{};

  curl.easy_setopt(e, CURLOPT_SHARE, share);
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer stopped or timed out while its host name is still being looked up ends at once:
  // by default curl waits for its resolver thread, as long as the lookup takes (20 s and more
  // where the name server does not answer), which held shut-down past its limit. The resolver
  // thread is left to finish the lookup on its own and frees what it holds.
  curl.easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error.data());
  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  const char* protocols = s.https_only ? "https" : "http,https";
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl.easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.timeout.value_or(s.total_timeout).count()));
  if (request.stall_timeout) {
    curl.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  if (s.proxy == Proxy::None) curl.easy_setopt(e, CURLOPT_PROXY, "");
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (s.user_agent) curl.easy_setopt(e, CURLOPT_USERAGENT, s.user_agent->c_str());
  std::string trust_store;
  if (s.trust_store) {
    trust_store = s.trust_store->string();
    curl.easy_setopt(e, CURLOPT_CAINFO, trust_store.c_str());
    curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  for (const auto& entry : s.connect_to) {
    connect_to.reset(curl.slist_append(connect_to.release(), entry.c_str()));
  }
  if (connect_to) curl.easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());

  // Headers in the caller's order. curl would add a form Content-Type to a bodiless POST and an
  // Expect to large ones; neither belongs to our requests.
  std::unique_ptr<curl_slist, SlistFree> headers;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (iequals(h.name, "content-type")) has_content_type = true;
    std::string line = h.name + ": " + h.value;
    headers.reset(curl.slist_append(headers.release(), line.c_str()));
  }
  if (!has_content_type) headers.reset(curl.slist_append(headers.release(), "Content-Type:"));
  headers.reset(curl.slist_append(headers.release(), "Expect:"));
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &ex);

  CURLM* m = multi.get();
  curl.multi_add_handle(m, e);
  std::atomic<bool> canceled{false};
  CURLcode result = CURLE_OK;
  {
    auto cancel = [&] {
      canceled.store(true);
      curl.multi_wakeup(m);
    };
    // Stopped by its caller, or by the end of the process.
    std::stop_callback on_stop(stop, cancel);
    std::stop_callback on_end(curl_ending(), cancel);
    int running = 1;
    while (!canceled.load()) {
      if (curl.multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        result = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curl.multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      curl.multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl.multi_remove_handle(m, e);

  std::string detail = error[0] != '\0' ? std::string(error.data()) : curl.easy_strerror(result);
  if (canceled.load()) return std::unexpected(SendFailure{SendError::Canceled, "canceled"});
  if (!ex.head_done) {
    SendError kind = result == CURLE_OPERATION_TIMEDOUT ? SendError::TimedOut : SendError::Failed;
    return std::unexpected(SendFailure{kind, std::move(detail)});
  }
  Response response{std::move(ex.head), std::string()};
  if (ex.declined) {
    response.body = std::unexpected(BodyError::NotRead);
  } else if (ex.too_large) {
    response.body = std::unexpected(BodyError::TooLarge);
  } else if (ex.stopped) {
    response.body = std::unexpected(BodyError::Stopped);
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    response.body = std::unexpected(BodyError::TimedOut);
  } else if (result != CURLE_OK) {
    response.body = std::unexpected(BodyError::Failed);
  } else {
    response.body = std::move(ex.body);
  }
  return response;
}

namespace {

// Never destroyed: freeing a client's shared connections at exit would use libcurl and OpenSSL
// after the process's end began, beside OpenSSL's own clean-up at exit.
template <Settings (*make)(std::string, std::optional<std::filesystem::path>)>
std::shared_ptr<const Client> shared_client() {
  static const std::shared_ptr<const Client>& client = *new std::shared_ptr<const Client>([] {
    auto built = Client::build(make(std::string(hosts::kApiOrigin), std::nullopt));
    return built ? std::shared_ptr<const Client>(*built) : nullptr;
  }());
  return client;
}

}  // namespace

std::shared_ptr<const Client> api() {
  return shared_client<&api_settings>();
}
std::shared_ptr<const Client> catalog() {
  return shared_client<&catalog_settings>();
}

namespace {

// The blocking half of `send`. A named type rather than a lambda with init-captures: GCC 12
// mishandles those inside coroutine bodies.
struct BlockingExchange {
  std::shared_ptr<const Client> client;
  std::shared_ptr<const Request> request;
  std::shared_ptr<const BodyDecision> decide;
  std::stop_token stop;
  std::expected<Response, SendFailure> operator()() const {
    return client->perform(*request, *decide, stop);
  }
};

// Triggered when the awaiting task ends before the exchange does (it was aborted): the
// blocking job then stops its transfer at once instead of running to its time-out.
struct StopOnUnwind {
  std::shared_ptr<std::stop_source> source = std::make_shared<std::stop_source>();
  bool finished = false;
  ~StopOnUnwind() {
    if (!finished) source->request_stop();
  }
};

}  // namespace

runtime::Task<std::expected<Response, SendFailure>> send(std::shared_ptr<const Client> client,
                                                         Request request, BodyDecision decide) {
  StopOnUnwind guard;
  BlockingExchange job{std::move(client), std::make_shared<const Request>(std::move(request)),
                       std::make_shared<const BodyDecision>(std::move(decide)),
                       guard.source->get_token()};
  auto result = co_await runtime::blocking(std::move(job));
  guard.finished = true;
  co_return result;
}

}  // namespace corvane::http
