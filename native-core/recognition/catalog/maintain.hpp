// The long-running task that keeps the game catalogue current: it installs the stored copy at
// start into the catalogue it is given, then checks the backend whenever that copy is 20 hours old,
// with a conditional request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "native-core/recognition/catalog/catalog.hpp"
#include "platform/common/clock.hpp"
#include "platform/runtime/task.hpp"

namespace corvane::http {
class Client;
}

namespace corvane::game_catalog {

// A stored copy younger than this is not checked again.
inline constexpr uint64_t kFreshnessMs = 72'000'000;
inline constexpr std::chrono::seconds kWakeInterval{3600};
inline constexpr std::chrono::seconds kRetryInterval{900};
// The companion's first check waits this long after its start: the first window does not need
// the catalogue's server, and the first request loads the HTTP and TLS libraries.
inline constexpr std::chrono::seconds kFirstCheckAfter{2};
inline constexpr std::string_view kCatalogPath = "/desktop/game-catalog";

struct NotModified {
  bool operator==(const NotModified&) const = default;
};
struct Downloaded {
  Payload payload;
  std::optional<std::string> etag;

  bool operator==(const Downloaded&) const = default;
};
using Fetched = std::variant<NotModified, Downloaded>;
// The document as received, not yet read.
struct Received {
  std::string json;
  std::optional<std::string> etag;
};

// One conditional download of the catalogue on `client` (null: the client could not be built).
// Blocks its thread until the exchange ends.
std::expected<std::variant<NotModified, Received>, std::string> fetch_document(
    const http::Client* client, const std::optional<std::string>& etag, std::stop_token stop = {});
// The same, with the document read into its Payload.
std::expected<Fetched, std::string> fetch(const http::Client* client,
                                          const std::optional<std::string>& etag,
                                          std::stop_token stop = {});

// The task body with the shared catalogue client and the system clock: installs into `catalog`
// and reports its storage results there.
runtime::Task<void> maintain(std::shared_ptr<Catalog> catalog, std::filesystem::path path,
                             bool network);
// The same on a given client (null: it could not be built) and wall clock, checking the server
// first `first_check_after` after the stored copy is loaded.
runtime::Task<void> maintain(std::shared_ptr<Catalog> catalog, std::filesystem::path path,
                             bool network, std::shared_ptr<const http::Client> client,
                             std::shared_ptr<const common::Clock> clock,
                             std::chrono::milliseconds first_check_after = {});

}  // namespace corvane::game_catalog
