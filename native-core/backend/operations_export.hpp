#pragma once

// The telemetry queue and its exporter: aggregates, batches, the envelope, and the task that
// posts batches every 60 s with back-off, stopping for good when the backend refuses them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native-core/backend/http.hpp"
#include "native-core/backend/operation_names.hpp"
#include "platform/common/clock.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::operations {

inline constexpr std::size_t kMaxEvents = 48;
inline constexpr std::uint32_t kMaxCount = 1'000'000;
inline constexpr std::uint64_t kMaxDurationMs = 3'600'000;
inline constexpr std::uint64_t kMaxTotalMs = 3'600'000'000;
inline constexpr std::size_t kMaxBatchBytes = 16'384;  // a batch must stay below 16,385 bytes
inline constexpr std::size_t kMaxReplyBytes = 16'384;

// One aggregate, keyed by (operation, outcome).
struct Event {
  std::string timestamp;  // first observation's wall time, RFC 3339 UTC with milliseconds
  common::WallInstant first_wall;
  std::uint64_t duration_ms_total = 0;
  std::uint64_t duration_ms_max = 0;
  std::uint32_t count = 0;
  Outcome outcome = Outcome::Failure;
  Operation operation = Operation::AppStart;
};

struct Queue {
  std::vector<Event> events;  // insertion order, at most 48
  bool disabled = false;      // the backend refused the format for good
};

// The telemetry sink: the queue and the exporter's wake-up.
class Reporter {
 public:
  explicit Reporter(std::shared_ptr<const common::Clock> clock);

  const common::Clock& clock() const { return *clock_; }
  // Folds one finished observation in, unless the queue is busy, poisoned or disabled.
  void record(Operation operation, Outcome outcome, common::MonoInstant started,
              common::WallInstant wall_started);

  common::PoisonableMutex<Queue> queue;
  runtime::Notify wake;

 private:
  std::shared_ptr<const common::Clock> clock_;
};

// "2026-03-01T08:05:09.042Z"; times before 1970 or after 9999 give the epoch itself.
std::string format_timestamp(common::WallInstant instant);

// The batch envelope: compact JSON, keys in their fixed order.
std::string envelope(std::span<const Event> events);

enum class SendOutcome : std::uint8_t { Accepted = 0, Retry = 1, Refused = 2 };

// State owned by the exporter task alone.
struct Exporter {
  std::optional<std::string> payload;
  common::WallInstant oldest{};
  common::WallInstant newest{};
  std::uint8_t attempts = 0;
  runtime::Duration next_attempt = std::chrono::seconds(60);
  std::uint32_t failures = 0;
  bool disabled = false;

  // The batch to send now, if one is due. Called with the queue locked.
  std::optional<std::string> prepare(runtime::Duration elapsed, common::WallInstant now,
                                     Queue& queue);
  // Applies a send's outcome. Called with the queue locked.
  void complete(runtime::Duration elapsed, SendOutcome outcome, Queue& queue);
};

// The exporter's own client: https only, no proxy, no redirects, 3 s / 8 s, no user agent.
http::Settings exporter_settings(std::string origin,
                                 std::optional<std::filesystem::path> trust_store = {});
// POST "/events/track" with the envelope, content-type application/json, 8 s for the request.
http::Request request(const http::Client& client, std::string body);
// Classifies an answer of "/events/track".
SendOutcome classify(const std::expected<http::Response, http::SendFailure>& answer);

// Runs the exporter loop for `reporter` on the current runtime until it is disabled, its
// client cannot be built or the queue is poisoned.
runtime::Task<void> export_loop(std::shared_ptr<Reporter> reporter, http::Settings settings);

}  // namespace corvane::operations
