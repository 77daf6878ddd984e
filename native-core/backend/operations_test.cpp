/*
 * Checks the telemetry path in growing steps: names and timestamps as plain functions, recording
 * through Observation into a Reporter, the Exporter with hand-fed queues, and then export_loop
 * against a local server. Fixture pairs a manual clock with a Reporter, so durations and
 * timestamps are exact. The Exporter tests pass elapsed and wall time as arguments and need no
 * waiting, while ExportLoop steps a virtual runtime clock as its requests use real sockets. The
 * last test leaves a job behind that goes on after its own body ends.
 */
#include "native-core/backend/operations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "native-core/backend/operations_export.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/after_exit.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/own_process.hpp"

namespace corvane::operations {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;

constexpr std::uint64_t kNowMs = 1'772'352'309'042;  // 2026-03-01T08:05:09.042Z

common::WallInstant wall_at_ms(std::int64_t ms) {
  return common::WallInstant(std::chrono::milliseconds(ms));
}

struct Fixture {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(kNowMs);
  std::shared_ptr<Reporter> reporter = std::make_shared<Reporter>(clock);

  // Returns a copy and frees the lock on the way out. A caller that kept the lock would make
  // record() miss its try_lock and lose the next observation.
  std::vector<Event> events() {
    auto queue = reporter->queue.lock();
    return (*queue)->events;
  }
  void observe(Operation op, Outcome outcome, std::chrono::milliseconds took = 0ms) {
    Observation obs(op, reporter);
    // The clock moves while `obs` is open, so `took` becomes the recorded duration.
    clock->advance(took);
    obs.finish(outcome);
  }
};

TEST(OperationsNames, EveryOperationHasItsDottedName) {
  EXPECT_EQ(name(Operation::AppStart), "app.start");
  EXPECT_EQ(name(Operation::StartupPreference), "startup.preference");
  EXPECT_EQ(name(Operation::RecognitionIdentify), "recognition.identify");
  EXPECT_EQ(name(Operation::SqliteRecovery), "sqlite.recovery");
  EXPECT_EQ(name(Outcome::Unavailable), "unavailable");
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    EXPECT_NE(name(static_cast<Operation>(i)).find('.'), std::string_view::npos);
  }
}

TEST(OperationsTimestamp, MillisecondsInUtcAndTheEpochOutsideTheRange) {
  EXPECT_EQ(format_timestamp(wall_at_ms(kNowMs)), "2026-03-01T08:05:09.042Z");
  EXPECT_EQ(format_timestamp(wall_at_ms(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_timestamp(wall_at_ms(-1)), "1970-01-01T00:00:00.000Z");
  // The last day of a 400-year era: day 11,016 shifts to doe 146,096, the single value for which
  // the doe / 146096 term is 1. Without that term yoe would come out as 400 instead of 399.
  EXPECT_EQ(format_timestamp(wall_at_ms(951'782'400'999)), "2000-02-29T00:00:00.999Z");
  EXPECT_EQ(format_timestamp(wall_at_ms(7'258'118'400'123)), "2200-01-01T00:00:00.123Z");
  // Nanoseconds are truncated to milliseconds.
  EXPECT_EQ(format_timestamp(common::WallInstant(std::chrono::nanoseconds(1'999'999))),
            "1970-01-01T00:00:00.001Z");
}

TEST(OperationsRecording, AggregatesByOperationAndOutcome) {
  Fixture f;
  { Observation dropped(Operation::AppStart, f.reporter); }  // never finished: a failure
  f.observe(Operation::TrackingStart, Outcome::Success, 5ms);
  f.clock->advance(1s);
  f.observe(Operation::TrackingStart, Outcome::Success, 9ms);
  // Two hours is not below record()'s limit of hours(2), so the duration stays at the one-hour cap
  // of 3,600,000 ms.
  f.observe(Operation::TrackingStart, Outcome::Unavailable, 2h);

  auto events = f.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].operation, Operation::AppStart);
  EXPECT_EQ(events[0].outcome, Outcome::Failure);
  EXPECT_EQ(events[1].count, 2u);
  EXPECT_EQ(events[1].duration_ms_total, 14u);
  EXPECT_EQ(events[1].duration_ms_max, 9u);
  EXPECT_EQ(events[1].timestamp, "2026-03-01T08:05:09.042Z");  // the first observation's
  EXPECT_EQ(events[2].duration_ms_total, kMaxDurationMs);

  // A moved-from observation records nothing; finish records once.
  Observation a(Operation::WindowOpen, f.reporter);
  Observation b(std::move(a));
  b.finish(Outcome::Success);
  EXPECT_EQ(f.events().back().count, 1u);
}

TEST(OperationsRecording, CapsAndLimits) {
  Fixture f;
  {
    // Seeds the aggregates at or near their caps directly; reaching the count cap would otherwise
    // take a million observations. The inner scope must free the lock before observe(), whose
    // observation would be lost.
    auto queue = f.reporter->queue.lock();
    (*queue)->events.push_back(
        Event{"t", f.clock->wall(), kMaxTotalMs - 5, 10, 7, Outcome::Success, Operation::AppQuit});
    (*queue)->events.push_back(
        Event{"t", f.clock->wall(), 100, 10, kMaxCount, Outcome::Failure, Operation::AppQuit});
  }
  f.observe(Operation::AppQuit, Outcome::Success, 50ms);
  f.observe(Operation::AppQuit, Outcome::Failure, 50ms);
  auto events = f.events();
  EXPECT_EQ(events[0].duration_ms_total, kMaxTotalMs);
  EXPECT_EQ(events[0].duration_ms_max, 50u);
  EXPECT_EQ(events[1].count, kMaxCount);  // ignored entirely
  EXPECT_EQ(events[1].duration_ms_total, 100u);

  // 48 distinct aggregates: a 49th pair is ignored, existing pairs still fold in.
  Fixture full;
  for (std::size_t i = 0; i < kMaxEvents; ++i) {
    // The outcome steps on after each full round of operations, so each i gives a pair of its own
    // and nothing folds together.
    full.observe(static_cast<Operation>(i % kOperationCount),
                 static_cast<Outcome>(i / kOperationCount));
  }
  ASSERT_EQ(full.events().size(), 48u);
  full.observe(Operation::SqliteRecovery, Outcome::Unavailable);  // pair 51: not queued
  full.observe(Operation::AppStart, Outcome::Success);
  EXPECT_EQ(full.events().size(), 48u);
  EXPECT_EQ(full.events()[0].count, 2u);
}

TEST(OperationsRecording, NeverWaitsForTheQueue) {
  Fixture f;
  auto held = f.reporter->queue.lock();
  // Needs a second thread, as this one owns the lock. If record() waited for it, join() would
  // never return.
  std::thread other([&] { f.observe(Operation::AppStart, Outcome::Success); });
  other.join();  // returns although the queue stays locked: the observation is lost
  EXPECT_TRUE((*held)->events.empty());
}

TEST(OperationsExporter, FirstBatchAfterSixtySecondsWithinTheFreshnessWindow) {
  Queue queue;
  auto now = wall_at_ms(kNowMs);
  auto event_at = [&](std::chrono::seconds offset, Operation op) {
    return Event{format_timestamp(now + offset), now + offset, 1, 1, 1, Outcome::Success, op};
  };
  // One event on each edge of the window and one a second beyond it, so a shifted bound or an edge
  // that became exclusive shows.
  queue.events = {event_at(-604'740s, Operation::AppStart), event_at(-604'741s, Operation::AppQuit),
                  event_at(300s, Operation::WindowOpen), event_at(301s, Operation::WindowClose)};
  Exporter exporter;
  EXPECT_FALSE(exporter.prepare(59s, now, queue));  // not yet due
  EXPECT_EQ(queue.events.size(), 4u);
  auto batch = exporter.prepare(60s, now, queue);
  ASSERT_TRUE(batch);
  EXPECT_NE(batch->find("app.start"), std::string::npos);
  EXPECT_NE(batch->find("window.open"), std::string::npos);
  EXPECT_EQ(batch->find("app.quit"), std::string::npos);
  EXPECT_EQ(batch->find("window.close"), std::string::npos);
  EXPECT_TRUE(queue.events.empty());
  EXPECT_EQ(exporter.next_attempt, 120s);
  EXPECT_EQ(exporter.attempts, 1);
}

TEST(OperationsExporter, EnvelopeFormAndBatchSize) {
  Event e{"2026-03-01T08:05:09.042Z", wall_at_ms(kNowMs),      14, 9, 2,
          Outcome::Success,           Operation::TrackingStart};
  // Compares the full text, so key order, spacing and the value of build::version() all count; a
  // new build version needs a new string here.
  EXPECT_EQ(
      envelope(std::span(&e, 1)),
      R"({"type":"desktop.operations","version":1,"device":{"platform":"macos","appVersion":"0.1.3"},)"
      R"("events":[{"operation":"tracking.start","outcome":"success","count":2,"durationMsTotal":14,"durationMsMax":9,"timestamp":"2026-03-01T08:05:09.042Z"}]})");

  // 48 of the largest possible events stay below 16,385 bytes.
  Queue queue;
  // Pushed straight into the queue, because record() would fold 48 equal pairs into one event.
  for (std::size_t i = 0; i < kMaxEvents; ++i) {
    queue.events.push_back(Event{format_timestamp(wall_at_ms(kNowMs)), wall_at_ms(kNowMs),
                                 kMaxTotalMs, kMaxDurationMs, kMaxCount, Outcome::Unavailable,
                                 Operation::RecognitionIdentify});
  }
  Exporter exporter;
  auto batch = exporter.prepare(60s, wall_at_ms(kNowMs), queue);
  ASSERT_TRUE(batch);
  EXPECT_LT(batch->size(), 16'385u);
  // prepare() shrinks a batch that is too large, so the size check alone would pass anyway; the
  // empty queue proves that all 48 went into one batch.
  EXPECT_TRUE(queue.events.empty());
}

TEST(OperationsExporter, RetriesThreeTimesBacksOffAndDisablesOnRefusal) {
  auto now = wall_at_ms(kNowMs);
  Queue queue;
  queue.events = {Event{"t", now, 1, 1, 1, Outcome::Success, Operation::AppStart}};
  Exporter ex;
  auto elapsed = 60s;
  std::vector<std::chrono::seconds> waits;
  // Each round jumps to the due time: the sends fall at 60, 180 and 420 s, their failures ask for
  // waits of 120, 240 and 480 s, and `elapsed` ends at 900 s.
  for (int send = 0; send < 3; ++send) {
    auto batch = ex.prepare(elapsed, now, queue);
    ASSERT_TRUE(batch) << send;
    ex.complete(elapsed, SendOutcome::Retry, queue);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(ex.next_attempt - elapsed));
    elapsed = std::chrono::duration_cast<std::chrono::seconds>(ex.next_attempt);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{120s, 240s, 480s}));
  EXPECT_FALSE(ex.payload);  // discarded after its third send
  // Due, but with no payload and no events, so nothing is returned. The next attempt still moves
  // to 960 s, which is why the following call adds 60 s.
  EXPECT_FALSE(ex.prepare(elapsed, now, queue));

  queue.events = {Event{"t", now, 1, 1, 1, Outcome::Success, Operation::AppStart}};
  ASSERT_TRUE(ex.prepare(elapsed + 60s, now, queue));
  ex.complete(elapsed + 60s, SendOutcome::Accepted, queue);
  EXPECT_EQ(ex.failures, 0u);
  EXPECT_FALSE(ex.payload);

  queue.events = {Event{"t", now, 1, 1, 1, Outcome::Success, Operation::AppStart}};
  ASSERT_TRUE(ex.prepare(elapsed + 120s, now, queue));
  // Stands for an event recorded while the send was under way; the refusal has to clear it too.
  queue.events.push_back(Event{"t", now, 1, 1, 1, Outcome::Success, Operation::AppQuit});
  ex.complete(elapsed + 120s, SendOutcome::Refused, queue);
  EXPECT_TRUE(ex.disabled);
  EXPECT_TRUE(queue.disabled);
  EXPECT_TRUE(queue.events.empty());
}

TEST(OperationsExporter, ClassifiesAnswers) {
  auto answer = [](std::uint16_t status, std::expected<std::string, http::BodyError> body) {
    return std::expected<http::Response, http::SendFailure>(http::Response{{status, {}}, body});
  };
  using B = http::BodyError;
  EXPECT_EQ(classify(std::unexpected(http::SendFailure{})), SendOutcome::Retry);
  EXPECT_EQ(classify(answer(200, R"({"success":true})")), SendOutcome::Accepted);
  EXPECT_EQ(classify(answer(200, R"({"success":false})")), SendOutcome::Retry);
  EXPECT_EQ(classify(answer(200, R"({"success":true,"extra":1})")), SendOutcome::Retry);
  EXPECT_EQ(classify(answer(200, "not json")), SendOutcome::Retry);
  EXPECT_EQ(classify(answer(200, std::unexpected(B::TooLarge))), SendOutcome::Retry);
  for (std::uint16_t status : {408, 429, 500, 503, 599}) {
    EXPECT_EQ(classify(answer(status, "")), SendOutcome::Retry) << status;
  }
  // Success codes other than 200 refuse as well, and a body that failed to load does not soften
  // that.
  for (std::uint16_t status : {201, 204, 301, 400, 404}) {
    EXPECT_EQ(classify(answer(status, "")), SendOutcome::Refused) << status;
    EXPECT_EQ(classify(answer(status, std::unexpected(B::TooLarge))), SendOutcome::Refused);
  }
}

// The exporter task against the loopback server, on a virtual clock.
class ExportLoop : public ::testing::Test {
 protected:
  void start() {
    auto settings = exporter_settings(server.origin(), server.ca_file());
    handle = runtime.spawn(export_loop(f.reporter, settings));
  }
  // Virtual seconds since the loop started of every POST the server received.
  std::vector<std::int64_t> arrivals() {
    std::lock_guard lock(mutex);
    return times;
  }
  void script(Reply reply, bool keep_feeding = true) {
    server.on("POST", "/events/track", [this, reply, keep_feeding](const test::Received&) {
      {
        std::lock_guard lock(mutex);
        times.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(runtime.clock().now() - started)
                .count());
      }
      // Runs while export_loop awaits the answer with the queue unlocked, which is what lets this
      // observation in. The steady supply matters because a batch is dropped after three sends,
      // and without a next one the back-off could not be followed further.
      if (keep_feeding) f.observe(Operation::CatalogRefresh, Outcome::Failure);  // a next batch
      return reply;
    });
  }

  Fixture f;
  LoopbackServer server;
  runtime::Runtime runtime{runtime::Runtime::virtual_time(runtime::AutoAdvance::no)};
  runtime::Instant started = runtime.now();
  runtime::TaskHandle handle;
  std::mutex mutex;
  std::vector<std::int64_t> times;
};

TEST_F(ExportLoop, BacksOffFrom120To1800Seconds) {
  script(Reply::json("{}", 503));
  f.observe(Operation::AppStart, Outcome::Success);
  start();
  runtime.advance(59s);
  EXPECT_TRUE(arrivals().empty());
  // Each send runs on real sockets; stepping a second at a time lets it finish in between.
  for (int i = 0; i < 60 + 120 + 240 + 480 + 960 + 1800 + 1800 + 5; ++i) {
    runtime.advance(1s);
    runtime.settle();
  }
  auto got = arrivals();
  ASSERT_GE(got.size(), 7u);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < 7; ++i) gaps.push_back(got[i] - got[i - 1]);
  EXPECT_EQ(got[0], 60);
  // The gaps span three batches, as each is sent at most three times; they keep growing because
  // `failures` carries over from a dropped batch.
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{120, 240, 480, 960, 1800, 1800}));
}

TEST_F(ExportLoop, A404DisablesTelemetryForGood) {
  script(Reply::status_only(404));
  f.observe(Operation::AppStart, Outcome::Success);
  start();
  // 200 s reaches past both 120 s, when a next batch would be due after an accepted one, and 180
  // s, when a retry would come.
  for (int i = 0; i < 200; ++i) {
    runtime.advance(1s);
    runtime.settle();
  }
  EXPECT_EQ(arrivals().size(), 1u);
  EXPECT_TRUE(handle.is_finished());
  // Must be ignored: the queue's `disabled` makes record() return before it adds anything.
  f.observe(Operation::AppStart, Outcome::Success);
  auto queue = f.reporter->queue.lock();
  EXPECT_TRUE((*queue)->disabled);
  EXPECT_TRUE((*queue)->events.empty());
}

TEST_F(ExportLoop, AWakeBeforeTheAttemptIsDueSendsNothing) {
  script(Reply::json(R"({"success":true})"), false);
  f.observe(Operation::AppQuit, Outcome::Success);
  start();
  runtime.advance(10s);
  // The loop wakes, prepare() finds 10 s short of the 60 s and changes nothing, and the loop waits
  // for the remaining time.
  f.reporter->wake.notify_one();  // the quit flush
  runtime.settle();
  runtime.advance(1s);
  EXPECT_TRUE(arrivals().empty());
  for (int i = 0; i < 60; ++i) {
    runtime.advance(1s);
    runtime.settle();
  }
  ASSERT_EQ(arrivals().size(), 1u);
  auto got = server.received("/events/track").at(0);
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header_count("user-agent"), 0u);
  EXPECT_NE(got.body.find(R"("operation":"app.quit")"), std::string::npos);
}

test::AfterExit g_after_exit;

// The installed reporter lives to the process's end: a job that the quit left running, which
// goes on while exit() runs the clean-up, still records into it.
TEST(OperationsRecording, AJobLeftRunningAtTheExitStillRecords) {
  // The rest changes state that outlives the test: the installed reporter and the job run at exit.
  if (test::ran_in_own_process(test::kFreedMemoryOverwritten)) return;
  {
    runtime::Runtime runtime;
    start(runtime, true);
    // The runtime is shut down and destroyed before the next observation, so recording has to work
    // without it.
    runtime.shutdown(std::chrono::seconds(5));
  }
  ASSERT_TRUE(installed());
  Observation(Operation::AppQuit).finish(Outcome::Success);
  g_after_exit.run = [] {
    const auto reporter = installed();
    // The exit status carries the job's result: 3 for no reporter, 4 for a poisoned queue or
    // anything but one event with count 2, the two AppQuit successes folded together.
    if (!reporter) std::_Exit(3);
    Observation(Operation::AppQuit).finish(Outcome::Success);
    auto queue = reporter->queue.lock();
    if (!queue || (*queue)->events.size() != 1 || (*queue)->events[0].count != 2) std::_Exit(4);
  };
}

}  // namespace
}  // namespace corvane::operations
