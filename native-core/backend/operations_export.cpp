/*
 * Gathers timed operation results into a small locked queue and posts them as JSON batches until
 * the backend refuses one. Reporter::record folds each result into an aggregate; export_loop locks
 * the same queue twice per send, once for prepare, which turns queued events into a payload, and
 * once for complete, which applies what classify made of the answer. A prepared payload stays in
 * the Exporter until it is accepted, refused, too old or sent three times.
 */
#include "native-core/backend/operations_export.hpp"

#include <algorithm>

#include "platform/common/build_info.hpp"
#include "platform/common/json.hpp"

namespace corvane::operations {
namespace {

constexpr auto kFreshPast = std::chrono::seconds(604'740);  // seven days less one minute
constexpr auto kFreshFuture = std::chrono::seconds(300);
constexpr auto kInterval = std::chrono::seconds(60);
constexpr auto kMaxBackoff = std::chrono::seconds(1800);

// Both ends are inclusive: a start 604,740 s old still passes and one 604,741 s old does not; up
// to 300 s ahead of `now` is let through.
bool fresh(common::WallInstant first, common::WallInstant now) {
  return first >= now - kFreshPast && first <= now + kFreshFuture;
}

void append_number(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // The shift moves day 0 to 1 March of year 0, so a leap day is the last day of its year and each
  // 400-year era has 146,097 days. For day 20,513: 739,981 gives era 5, doe 9,496, yoe 26, doy 0
  // and mp 0, which is 1 March 2026.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next civil year.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

void pad(std::string& out, std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

std::string format_timestamp(common::WallInstant instant) {
  using namespace std::chrono;
  auto since = instant.time_since_epoch();
  std::int64_t ms = since.count() < 0 ? -1 : duration_cast<milliseconds>(since).count();
  std::int64_t year = 1970;
  unsigned month = 1, day = 1;
  if (ms >= 0) civil_from_days(ms / 86'400'000, year, month, day);
  // The year field has four digits, so a later year falls back as a negative time does. `ms` is
  // cleared too, or the time of day would survive beside the epoch's date.
  if (ms < 0 || year > 9999) {
    ms = 0;
    year = 1970;
    month = day = 1;
  }
  std::int64_t in_day = ms % 86'400'000;
  std::string out;
  out.reserve(24);
  pad(out, static_cast<std::uint64_t>(year), 4);
  out += '-';
  pad(out, month, 2);
  out += '-';
  pad(out, day, 2);
  out += 'T';
  pad(out, static_cast<std::uint64_t>(in_day / 3'600'000), 2);
  out += ':';
  pad(out, static_cast<std::uint64_t>(in_day / 60'000 % 60), 2);
  out += ':';
  pad(out, static_cast<std::uint64_t>(in_day / 1000 % 60), 2);
  out += '.';
  pad(out, static_cast<std::uint64_t>(in_day % 1000), 3);
  out += 'Z';
  return out;
}

std::string envelope(std::span<const Event> events) {
  std::string out;
  out.reserve(128);
  // "macos" is the wire value the backend knows desktop companions by (as in the account
  // service's X-App-Platform), not the machine this build runs on.
  out += R"({"type":"desktop.operations","version":1,"device":{"platform":"macos","appVersion":")";
  out += build::version();
  out += R"("},"events":[)";
  bool first = true;
  for (const Event& e : events) {
    if (!first) out += ',';
    first = false;
    out += R"({"operation":")";
    out += name(e.operation);
    out += R"(","outcome":")";
    out += name(e.outcome);
    out += R"(","count":)";
    append_number(out, e.count);
    out += R"(,"durationMsTotal":)";
    append_number(out, e.duration_ms_total);
    out += R"(,"durationMsMax":)";
    append_number(out, e.duration_ms_max);
    out += R"(,"timestamp":")";
    out += e.timestamp;  // digits and separators only: nothing to escape
    out += R"("})";
  }
  out += "]}";
  return out;
}

Reporter::Reporter(std::shared_ptr<const common::Clock> clock) : clock_(std::move(clock)) {}

void Reporter::record(Operation operation, Outcome outcome, common::MonoInstant started,
                      common::WallInstant wall_started) {
  using namespace std::chrono;
  auto elapsed = clock_->monotonic() - started;
  std::uint64_t duration = kMaxDurationMs;
  // Two hours or more keeps the one-hour cap set above. Below that the value is clipped: 90
  // minutes also gives 3,600,000 ms, and a negative time gives 0.
  if (elapsed < hours(2)) {
    auto ms = duration_cast<milliseconds>(elapsed).count();
    duration = std::min<std::uint64_t>(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), kMaxDurationMs);
  }
  auto held = queue.try_lock();
  if (!held || !held->has_value()) return;  // busy (lost) or poisoned
  Queue& q = ***held;
  if (q.disabled) return;
  for (Event& e : q.events) {
    if (e.operation != operation || e.outcome != outcome) continue;
    // At the count cap the whole observation is dropped, not just its count, so count, total and
    // maximum keep describing the same observations.
    if (e.count >= kMaxCount) return;
    e.count += 1;
    e.duration_ms_total = std::min(e.duration_ms_total + duration, kMaxTotalMs);
    e.duration_ms_max = std::max(e.duration_ms_max, duration);
    return;
  }
  if (q.events.size() >= kMaxEvents) return;
  q.events.push_back(Event{format_timestamp(wall_started), wall_started, duration, duration, 1,
                           outcome, operation});
}

std::optional<std::string> Exporter::prepare(runtime::Duration elapsed, common::WallInstant now,
                                             Queue& queue) {
  if (disabled || elapsed < next_attempt) return std::nullopt;
  std::erase_if(queue.events, [&](const Event& e) { return !fresh(e.first_wall, now); });
  // The events behind a waiting payload have left the queue, so its age is judged by the bounds
  // saved when it was built; one stale end discards the whole batch.
  if (payload && !(fresh(oldest, now) && fresh(newest, now))) payload.reset();
  if (!payload && !queue.events.empty()) {
    std::size_t n = std::min(queue.events.size(), kMaxEvents);
    // Takes the longest prefix whose envelope fits. If not even one event fits, n ends at 0 and
    // the queue stays as it was.
    for (; n >= 1; --n) {
      std::string bytes = envelope(std::span(queue.events).first(n));
      if (bytes.size() > kMaxBatchBytes) continue;
      auto batch = std::span(queue.events).first(n);
      // Events are stored in the order they were first recorded, which need not be the order of
      // their start times.
      auto [lo, hi] = std::ranges::minmax(batch, {}, &Event::first_wall);
      oldest = lo.first_wall;
      newest = hi.first_wall;
      payload = std::move(bytes);
      attempts = 0;
      queue.events.erase(queue.events.begin(), queue.events.begin() + static_cast<long>(n));
      break;
    }
  }
  // Moved on even when there is nothing to send; otherwise export_loop would find the attempt due
  // again at once and spin without waiting.
  next_attempt = elapsed + kInterval;
  if (!payload) return std::nullopt;
  attempts = static_cast<std::uint8_t>(std::min(attempts + 1, 255));
  // Hands out a copy: the member keeps the bytes for a retry until complete() or a later prepare()
  // drops them.
  return payload;
}

void Exporter::complete(runtime::Duration elapsed, SendOutcome outcome, Queue& queue) {
  switch (outcome) {
    case SendOutcome::Accepted:
      payload.reset();
      failures = 0;
      next_attempt = elapsed + kInterval;
      break;
    case SendOutcome::Retry: {
      if (failures < UINT32_MAX) ++failures;
      if (payload && attempts > 2) payload.reset();  // a batch gets at most three sends
      // Doubles per failure: 120, 240, 480 and 960 s, then 1,920 s cut to 1,800 s. Limiting the
      // shift to 5 keeps it valid however long the failures go on. Dropping a batch leaves
      // `failures` alone, so the next batch inherits the wait.
      auto backoff = kInterval * (1u << std::min<std::uint32_t>(failures, 5));
      next_attempt = elapsed + std::min<runtime::Duration>(backoff, kMaxBackoff);
      break;
    }
    case SendOutcome::Refused:
      payload.reset();
      disabled = true;
      // The exporter's flag ends export_loop and the queue's makes record() return early, so
      // nothing gathers after the loop has gone.
      queue.disabled = true;
      queue.events.clear();
      break;
  }
}

http::Settings exporter_settings(std::string origin,
                                 std::optional<std::filesystem::path> trust_store) {
  http::Settings s;
  s.origin = std::move(origin);
  s.https_only = true;
  s.proxy = http::Proxy::None;
  s.connect_timeout = std::chrono::seconds(3);
  s.total_timeout = std::chrono::seconds(8);
  s.user_agent = std::nullopt;
  s.trust_store = std::move(trust_store);
  return s;
}

http::Request request(const http::Client& client, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = client.origin() + "/events/track";
  req.headers = {{"content-type", "application/json"}};
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(8);
  return req;
}

SendOutcome classify(const std::expected<http::Response, http::SendFailure>& answer) {
  if (!answer) return SendOutcome::Retry;
  std::uint16_t status = answer->head.status;
  // Just 200 can be accepted; other 2xx codes, redirects and 4xx codes except 408 and 429 refuse,
  // and that ends the export for good.
  SendOutcome by_status = status == 200 ? SendOutcome::Accepted
                          : (status == 408 || status == 429 || (status >= 500 && status <= 599))
                              ? SendOutcome::Retry
                              : SendOutcome::Refused;
  if (!answer->body) {
    return by_status == SendOutcome::Refused ? SendOutcome::Refused : SendOutcome::Retry;
  }
  if (status != 200) return by_status;
  // The acknowledgement: an object whose only member is the bool `success`.
  auto doc = common::json::parse(*answer->body);
  if (!doc || !common::json::expect_exact_members(*doc, {"success"})) return SendOutcome::Retry;
  auto success = common::json::get_bool(*doc, "success");
  return success && *success ? SendOutcome::Accepted : SendOutcome::Retry;
}

runtime::Task<void> export_loop(std::shared_ptr<Reporter> reporter, http::Settings settings) {
  auto built = http::Client::build(std::move(settings));
  if (!built) co_return;  // observations keep accumulating, never sent
  std::shared_ptr<const http::Client> client = *built;
  Exporter exporter;
  const runtime::Instant start = runtime::now();
  while (true) {
    auto elapsed = runtime::now() - start;
    if (elapsed < exporter.next_attempt) {
      // A wake before the attempt is due only leads back here through prepare().
      co_await runtime::timeout(exporter.next_attempt - elapsed, reporter->wake.notified());
    }
    std::optional<std::string> payload;
    {
      // The lock's scope ends before the send is awaited. record() only tries the lock, so holding
      // it across the network wait would lose the observations made meanwhile.
      auto queue = reporter->queue.lock();
      if (!queue) co_return;
      payload = exporter.prepare(runtime::now() - start, reporter->clock().wall(), **queue);
    }
    if (payload) {
      auto answer =
          co_await http::send(client, request(*client, std::move(*payload)), [](const http::Head&) {
            return http::BodyPolicy{true, kMaxReplyBytes};
          });
      SendOutcome outcome = classify(answer);
      auto queue = reporter->queue.lock();
      if (!queue) co_return;
      exporter.complete(runtime::now() - start, outcome, **queue);
    }
    if (exporter.disabled) co_return;
  }
}

}  // namespace corvane::operations
