#pragma once

// HTTP clients over libcurl. A client never follows redirects (a 3xx reaches the caller as it
// came), has a connect and a total time-out, and reads a response in two steps: the head first,
// then, if the caller's policy asks for it, the body up to a byte limit. A body that would pass
// its limit stops the transfer at once; the rest is never read.
//
// `perform` blocks its thread until the exchange ends, the time-out strikes or the stop token
// is triggered; `send` runs it on the runtime's blocking pool for a task.
//
//   auto client = http::catalog();                        // null: it could not be built
//   http::Request req{.url = client->origin() + "/desktop/game-catalog",
//                     .headers = {{"Accept", "application/json"}}};
//   auto answer = co_await http::send(client, std::move(req), [](const http::Head& head) {
//     return http::BodyPolicy{.read = head.status == 200, .limit = 8'388'608};
//   });
//   if (!answer) ...                      // no head: answer.error().kind (TimedOut, Failed...)
//   else if (answer->head.status == 304) ...
//   else if (!answer->body) ...           // BodyError::TooLarge, Failed, TimedOut, NotRead
//   else parse(*answer->body);
//
// Tests build clients with `Client::build(api_settings(server.origin(), server.ca_file()))`
// against tests/support's LoopbackServer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.hpp"

namespace corvane::http {

enum class Proxy : std::uint8_t {
  Environment,  // the standard proxy environment variables (https_proxy, all_proxy, no_proxy...)
  None,         // never a proxy, whatever the environment says
};

struct Settings {
  // Origin the client's routes are paths on ("https://host"); empty for clients that are
  // given whole URLs.
  std::string origin;
  bool https_only = true;
  Proxy proxy = Proxy::Environment;
  std::chrono::milliseconds connect_timeout{3000};
  // From the start of connecting until the whole body has been read.
  std::chrono::milliseconds total_timeout{10000};
  std::optional<std::string> user_agent;
  // PEM file of the certificate authorities to trust; the system's trust store when absent.
  std::optional<std::filesystem::path> trust_store;
  // curl connect-to overrides ("host:port:connect-host:connect-port"): tests reach a loopback
  // server under a fixed host name this way. The shipped program never sets it.
  std::vector<std::string> connect_to;
};

inline constexpr std::string_view kUserAgent = "CorVane-Companion/0.1.0";

// Settings of the two shared clients, for `origin` and the given trust store.
Settings api_settings(std::string origin, std::optional<std::filesystem::path> trust_store = {});
Settings catalog_settings(std::string origin,
                          std::optional<std::filesystem::path> trust_store = {});

struct Header {
  std::string name;
  std::string value;  // raw bytes as sent or received
};

// The response head: status and headers in arrival order.
struct Head {
  std::uint16_t status = 0;
  std::vector<Header> headers;

  // The first value of `name` (compared without regard to ASCII case).
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  // The declared Content-Length, when present and a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool visible_ascii(std::string_view text);

// True when the Content-Type header (absent or not visible ASCII counts as empty), cut at its
// first ";" and trimmed, is exactly "application/json".
bool declares_json(const Head& head);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::optional<std::string> body;
  // Replaces the client's total time-out for this request (0: none).
  std::optional<std::chrono::milliseconds> timeout;
  // Fails the exchange (TimedOut) when no byte at all arrives for this long.
  std::optional<std::chrono::seconds> stall_timeout;
};

// Decided once the head has arrived: whether to read the body, and up to how many bytes.
struct BodyPolicy {
  bool read = false;
  std::size_t limit = 0;
  // When set, each chunk goes here as it arrives (on the exchange's thread) instead of into
  // Response::body, which stays empty; returning false stops the transfer (BodyError::Stopped).
  std::function<bool(std::string_view)> sink;
};
using BodyDecision = std::function<BodyPolicy(const Head&)>;

// Why no response head arrived.
enum class SendError : std::uint8_t {
  TimedOut,  // the total or the connect time-out struck before the head
  Failed,    // refused URL, DNS, connection, TLS, or the connection ended without an answer
  Canceled,  // the stop token was triggered
};

struct SendFailure {
  SendError kind = SendError::Failed;
  std::string detail;  // library text for diagnostics; never carries request headers or bodies
};

// Why the body is not there although the head arrived.
enum class BodyError : std::uint8_t {
  NotRead,   // the caller's policy declined it
  TooLarge,  // it would have passed the policy's limit; reading stopped there
  TimedOut,  // the total time-out struck while reading
  Failed,    // the connection failed or ended before the body was complete
  Canceled,  // the stop token was triggered while reading
  Stopped,   // the policy's sink refused a chunk
};

struct Response {
  Head head;
  std::expected<std::string, BodyError> body;
};

class Client {
 public:
  // Builds a client; fails only when the HTTP library cannot be set up.
  static std::expected<std::shared_ptr<Client>, std::string> build(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Settings& settings() const;
  const std::string& origin() const { return settings().origin; }

  // Sends `request` and reads the answer; safe to call from any number of threads at once.
  std::expected<Response, SendFailure> perform(const Request& request, const BodyDecision& decide,
                                               std::stop_token stop = {}) const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends from a task: the exchange runs on the runtime's blocking pool, and aborting the
// awaiting task cancels the transfer in flight.
runtime::Task<std::expected<Response, SendFailure>> send(std::shared_ptr<const Client> client,
                                                         Request request, BodyDecision decide);

// The two process-wide shared clients on the API origin with the system trust store, built on
// first use; null when building failed, which is remembered and never retried.
std::shared_ptr<const Client> api();
std::shared_ptr<const Client> catalog();

}  // namespace corvane::http
