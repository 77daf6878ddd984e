#pragma once

// The loopback backend: a real HTTPS server on 127.0.0.1, with a certificate authority made for
// the test, that answers each request from a per-test script and records what it received.
//
//   corvane::test::LoopbackServer server;
//   server.on("GET", "/app/config", Reply::json(R"({"minVersion":"1.0.0"})"));
//   server.on("GET", "/slow", Reply{.status = 200, .delay = 300ms});
//   server.on("POST", "/events/track", [](const Received& r) { return Reply::json("{}"); });
//   auto client = build a client with server.origin() and server.ca_file() as its trust store;
//   ... server.received("/app/config").at(0).header("accept") ...
//
// Requests that match no script get a 404 with an empty body (and are recorded too). Scripts
// may be replaced at any time; the handler runs on one of the server's threads. Delays are cut
// short when the server stops, so a test never waits for them to run out at its end.
//
// cpp-httplib underneath: header names arrive and are recorded case-preserved but sorted, so
// tests of header order look at the request a client builds, not at the recording. A reply
// with a body and no Content-Type gets "text/plain" from the library; use an empty body to
// test a missing Content-Type.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

// One scripted answer.
struct Reply {
  int status = 200;
  // Sent as given, in this order; values may hold any byte but CR and LF.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before the response head is sent (a client time-out before the head).
  std::chrono::milliseconds delay{0};
  // Wait this long after the head, before the first body byte (a time-out while reading).
  std::chrono::milliseconds body_delay{0};
  // Declare body.size() as the length, send only this many bytes, then close the connection:
  // a body that ends early.
  std::optional<std::size_t> cut_after;
  // Close the connection without sending anything: no answer at all.
  bool drop = false;
  // Send the body in pieces of this many bytes, calling `between_pieces` (on the server's thread)
  // with the offset reached before each piece after the first; false ends the connection there.
  // Lets a test look at a client halfway through a body.
  std::size_t piece = 0;
  std::function<bool(std::size_t offset)> between_pieces;

  // A reply with `content-type: application/json`.
  static Reply json(std::string body, int status = 200);
  // A reply with the given status, no body and no headers.
  static Reply status_only(int status);
  // A reply that closes the connection without an answer.
  static Reply dropped();
};

// One request as the server received it.
struct Received {
  std::string method;
  std::string path;    // the path without the query
  std::string target;  // the path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (names compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class LoopbackServer {
 public:
  struct Options {
    // Extra DNS names the certificate is valid for, so a client can reach this server under a
    // fixed production-like host name (through its connect-to override).
    std::vector<std::string> dns_names;
  };

  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>".
  std::string origin() const;
  // PEM file with the test authority: the whole trust store a client needs for this server.
  const std::filesystem::path& ca_file() const;
  // A private temporary directory that lives as long as the server.
  const std::filesystem::path& directory() const;
  // "<host>:443:127.0.0.1:<port>": routes a client's connections for https://<host>/ here.
  std::string connect_to(std::string_view host) const;

  // Answers every later `method` request for `path` (query ignored) with `reply`.
  void on(std::string method, std::string path, Reply reply);
  // Answers with what `handler` returns for each request.
  void on(std::string method, std::string path, std::function<Reply(const Received&)> handler);
  // Answers the next requests with these replies in turn; the last one then repeats.
  void sequence(std::string method, std::string path, std::vector<Reply> replies);

  // Every request received so far, in arrival order.
  std::vector<Received> received() const;
  // The requests for `path` (query ignored), in arrival order.
  std::vector<Received> received(std::string_view path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::test
