/*
 * Tests the maintenance task and the single download against a loopback server and a real database
 * file in a temporary directory. The task tests run on virtual time: each one prepares the store
 * and the server's replies, starts the task, and moves the clock by hand to just before and then
 * onto the moment a request is due. They judge the result by the requests the server received, the
 * title a lookup gives, the stored row and the reported storage error. The fetch tests need no
 * runtime, because fetch blocks its own thread.
 */
#include "native-core/recognition/catalog/maintain.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native-core/backend/http.hpp"
#include "native-core/recognition/catalog/store.hpp"
#include "native-core/recognition/decisions/recognition_store.hpp"
#include "platform/runtime/common_clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/expected.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::game_catalog {
namespace {

namespace rt = runtime;
using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;

// The wall-clock time at which the virtual clock starts, in milliseconds; stored check times are
// given relative to it, with 3'600'000 to the hour.
constexpr uint64_t kStart = 1'700'000'000'000;
constexpr auto kHour = std::chrono::hours(1);
constexpr char kPath[] = "/desktop/game-catalog";

// The smallest document an index can be built from: version 1 with one valid entry. Tests tell
// catalogues apart by the title alone.
Payload document(const std::string& title) {
  return Payload{1,
                 "backend",
                 1,
                 "Catalogue data",
                 {{Platform::Macos, "catalogue game.app", title, Kind::Game}},
                 {}};
}

// Matches the entry of document() through its bundle folder, although the entry is written in
// lower case and the executable is called `run`.
const std::string kGamePath = "/Applications/Catalogue Game.app/Contents/MacOS/run";

// The quotes are part of the tag's value, as HTTP writes it. Passing nullopt leaves the ETag
// header out.
Reply catalog_reply(const std::string& title, std::optional<std::string> etag = "\"v1\"") {
  Reply reply = Reply::json(to_json(document(title)));
  if (etag) reply.headers.emplace_back("ETag", *etag);
  return reply;
}

class GameCatalogMaintain : public ::testing::Test {
 protected:
  GameCatalogMaintain() {
    auto built = http::Client::build(http::catalog_settings(server_.origin(), server_.ca_file()));
    client_ = *built;
    clock_ = rt::common_clock(runtime_, kStart);
    // A placeholder, so that a test can tell "nothing was installed" from "a catalogue was
    // installed".
    catalog_->install(*Index::build(document("Nothing Yet")));
  }
  // Runs before any member is destroyed, so the task and its jobs are stopped while the server,
  // the client and the directory they use still exist.
  ~GameCatalogMaintain() override { runtime_.shutdown(5s); }

  std::filesystem::path path() const { return dir_ / "recognition.sqlite"; }

  // Returns once the task has done all it can without time moving on, its blocking jobs included,
  // so tests can check requests and titles right after it.
  void start(bool network = true, std::chrono::milliseconds first_check_after = {}) {
    task_ = runtime_.spawn(maintain(catalog_, path(), network, client_, clock_, first_check_after));
    runtime_.settle();
  }

  std::size_t requests() const { return server_.received(kPath).size(); }
  // Needs at least one received request, as back() on an empty list is undefined; tests therefore
  // check requests() first.
  std::optional<std::string> last_etag() const {
    return server_.received(kPath).back().header("if-none-match");
  }
  std::optional<std::string> installed_title() const {
    const auto match = catalog_->lookup_path(kGamePath);
    return match ? std::optional(match->title) : std::nullopt;
  }

  // Declared first and so destroyed last, after everything that may hold the database file open.
  test::TempDir dir_;
  std::shared_ptr<Catalog> catalog_ = std::make_shared<Catalog>();
  LoopbackServer server_;
  std::shared_ptr<http::Client> client_;
  // Without automatic advance, the task's sleeps end only when a test calls advance().
  rt::Runtime runtime_{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  std::shared_ptr<const common::Clock> clock_;
  rt::TaskHandle task_;
};

TEST_F(GameCatalogMaintain, WithoutNetworkInstallsTheStoredCopyAndEnds) {
  ASSERT_TRUE(save_inner(path(), Saved{document("Stored Game"), "\"s\"", kStart}));
  start(false);
  EXPECT_TRUE(task_.is_finished());
  EXPECT_EQ(installed_title(), "Stored Game");
  EXPECT_EQ(requests(), 0u);
}

TEST_F(GameCatalogMaintain, InstallsTheStoredCopyAtOnceAndAsksTheServerOnceTheStartHasSettled) {
  // 21 hours is past the 20-hour limit, so the stored copy is installed and a check is due as soon
  // as the start delay ends.
  ASSERT_TRUE(save_inner(path(), Saved{document("Stored Game"), "\"s\"", kStart - 21 * 3'600'000}));
  server_.sequence("GET", kPath, {catalog_reply("Fresh Game")});
  start(true, kFirstCheckAfter);
  EXPECT_EQ(installed_title(), "Stored Game");
  // 1,999 ms into the two-second delay; the next millisecond completes it.
  runtime_.advance(kFirstCheckAfter - 1ms);
  EXPECT_EQ(requests(), 0u);
  runtime_.advance(1ms);
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(last_etag(), "\"s\"");
  EXPECT_EQ(installed_title(), "Fresh Game");
}

TEST_F(GameCatalogMaintain, DownloadsAtOnceThenConfirmsEveryTwentyHours) {
  server_.sequence("GET", kPath, {catalog_reply("Fresh Game"), Reply::status_only(304)});
  start();
  ASSERT_EQ(requests(), 1u);
  // The store was empty, so there is no tag and the first request is unconditional.
  EXPECT_EQ(last_etag(), std::nullopt);
  EXPECT_EQ(server_.received(kPath)[0].header("accept"), "application/json");
  EXPECT_EQ(server_.received(kPath)[0].header("origin"), "rid.eradovaruriror.ozodizu:/");
  EXPECT_EQ(installed_title(), "Fresh Game");
  const auto stored = load_inner(path());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->etag, "\"v1\"");
  EXPECT_EQ((*stored)->checked_at_ms, kStart);

  // Hourly wakes find the copy fresh until 20 hours have passed.
  runtime_.advance(19 * kHour);
  EXPECT_EQ(requests(), 1u);
  // The age is now exactly 72,000,000 ms, which no longer counts as fresh.
  runtime_.advance(kHour);
  ASSERT_EQ(requests(), 2u);
  EXPECT_EQ(last_etag(), "\"v1\"");
  // Not modified: only the check time moves; the installed index stays.
  EXPECT_EQ((*load_inner(path()))->checked_at_ms, kStart + 20 * 3'600'000);
  EXPECT_EQ(installed_title(), "Fresh Game");
  EXPECT_EQ(catalog_->persistence_error(), std::nullopt);
}

// The copy is still fresh at the start, so the task sleeps one full hour; that wake finds it 20
// hours old and sends the request.
TEST_F(GameCatalogMaintain, StoredCopyCheckedNineteenHoursAgoWaitsForTheHourlyWake) {
  ASSERT_TRUE(save_inner(path(), Saved{document("Stored Game"), "\"s\"", kStart - 19 * 3'600'000}));
  server_.on("GET", kPath, Reply::status_only(304));
  start();
  EXPECT_EQ(installed_title(), "Stored Game");
  EXPECT_EQ(requests(), 0u);
  runtime_.advance(kHour - 1s);
  EXPECT_EQ(requests(), 0u);
  runtime_.advance(1s);
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(last_etag(), "\"s\"");
}

TEST_F(GameCatalogMaintain, FailedAttemptsRetryEveryFifteenMinutes) {
  // Three attempts: an HTTP error, a document of a version that cannot be used, and a good one.
  // The first two must both lead to the 15-minute retry.
  server_.sequence("GET", kPath,
                   {Reply::status_only(503),
                    Reply::json(R"({"version":2,"source":"s","fetchedAt":1,)"
                                R"("attribution":"a","entries":[]})"),
                    catalog_reply("Late Game")});
  start();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(catalog_->persistence_error(),
            std::nullopt);  // download failures are not storage failures
  runtime_.advance(15min - 1s);
  EXPECT_EQ(requests(), 1u);
  runtime_.advance(1s);
  EXPECT_EQ(requests(), 2u);  // version 2: nothing saved or installed
  EXPECT_EQ(installed_title(), "Nothing Yet");
  EXPECT_EQ(load_inner(path()), std::nullopt);
  runtime_.advance(15min);
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(installed_title(), "Late Game");
}

TEST_F(GameCatalogMaintain, NotModifiedWithoutAStoredRowIsReportedAndRetried) {
  ASSERT_TRUE(save_inner(path(), Saved{document("Stored Game"), "\"s\"", kStart - 21 * 3'600'000}));
  const auto database = path();
  server_.on("GET", kPath, [database](const test::Received&) {
    // The stored row disappears while the request is on its way.
    auto db = recognition_store::open_inner(database);
    if (db) {
      EXPECT_TRUE(db->execute("DELETE FROM catalog_metadata"));
    }
    return Reply::status_only(304);
  });
  // The storage error is also printed to stderr, so the output is captured to compare its exact
  // text.
  testing::internal::CaptureStderr();
  start();
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string text = "Catalog returned unchanged without a persisted copy; retry available.";
  EXPECT_EQ(printed, "Game catalog persistence: " + text + "\n");
  EXPECT_EQ(catalog_->persistence_error(), text);
  // The request comes after 15 minutes and not an hour, and repeats the old tag: the failed
  // confirmation left the task's record as it was.
  runtime_.advance(15min);
  ASSERT_EQ(requests(), 2u);
  EXPECT_EQ(last_etag(), "\"s\"");
}

TEST_F(GameCatalogMaintain, UnreadableStoredCopyStillInstallsTheDownload) {
  ASSERT_TRUE(save_inner(path(), Saved{document("Stored Game"), "\"s\"", kStart}));
  {
    auto db = recognition_store::open_inner(path());
    // A negative check time makes the load fail, although the copy would otherwise be fresh at
    // kStart and no request would be sent.
    ASSERT_TRUE(db && db->execute("UPDATE catalog_metadata SET checked_at_ms = -1"));
  }
  server_.on("GET", kPath, catalog_reply("New Game"));
  testing::internal::CaptureStderr();
  start();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(last_etag(), std::nullopt);  // the unreadable copy's tag is not known
  EXPECT_EQ(installed_title(), "New Game");
  EXPECT_EQ(catalog_->persistence_error(),
            "Catalog database values could not be read; original retained.");
  testing::internal::CaptureStderr();
  // Saving failed as well, so the task still knows no copy: it retries after 15 minutes and again
  // sends no tag, even though the first download carried one.
  runtime_.advance(15min);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(last_etag(), std::nullopt);
}

// A quit while the download waits for a server that never answers stops the download: the
// runtime's shut-down does not wait for the client's own time-out, nor leave the download behind.
TEST_F(GameCatalogMaintain, AQuitStopsADownloadThatGetsNoAnswer) {
  server_.on("GET", kPath, Reply{.status = 200, .delay = std::chrono::hours(1)});
  // Spawned without start(), whose settle() would wait for the download that gets no answer.
  task_ = runtime_.spawn(maintain(catalog_, path(), true, client_, clock_, {}));
  const auto until = std::chrono::steady_clock::now() + test::time_left();
  // The request travels in real time, which the virtual clock does not govern, so the test polls
  // until it arrives or the time limit is reached.
  while (requests() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(requests(), 1u);
  // Half the client's time-out: far beyond what a stopped exchange takes to end.
  EXPECT_TRUE(runtime_.shutdown(http::catalog_settings("", {}).total_timeout / 2));
}

class CatalogFetch : public ::testing::Test {
 protected:
  // Each call replaces the server's reply and builds a new client, but the list of received
  // requests goes on growing, so back() is the latest call's request.
  std::expected<Fetched, std::string> fetch_with(Reply reply,
                                                 std::optional<std::string> etag = {}) {
    server_.on("GET", kPath, std::move(reply));
    auto client = *http::Client::build(http::catalog_settings(server_.origin(), server_.ca_file()));
    return fetch(client.get(), etag);
  }
  LoopbackServer server_;
};

TEST_F(CatalogFetch, SizeLimitIsExact) {
  std::string body = to_json(document("Padded Game"));
  // Spaces after the JSON value are valid, so the padding changes the size and not the content. At
  // exactly kMaxDocumentBytes the body passes; one more space makes it fail.
  body.append(kMaxDocumentBytes - body.size(), ' ');
  const auto exact = fetch_with(Reply::json(body));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(std::get<Downloaded>(*exact).payload, document("Padded Game"));
  body.push_back(' ');
  EXPECT_EQ(test::failure(fetch_with(Reply::json(body))), "Catalog exceeded the size limit.");
}

// Each failure has its own text: no client, a status other than 200 or 304, no response at all, a
// complete body that is not valid JSON, and a body that breaks off.
TEST_F(CatalogFetch, Failures) {
  EXPECT_EQ(test::failure(fetch(nullptr, std::nullopt)), "Catalog client unavailable.");
  EXPECT_EQ(test::failure(fetch_with(Reply::status_only(503))), "Catalog returned HTTP 503.");
  EXPECT_EQ(test::failure(fetch_with(Reply::status_only(301))), "Catalog returned HTTP 301.");
  EXPECT_EQ(test::failure(fetch_with(Reply::dropped())), "Catalog unreachable.");
  EXPECT_EQ(test::failure(fetch_with(Reply::json("{\"version\":1"))),
            "Catalog format not recognized.");
  Reply cut = catalog_reply("Cut Game");
  // The status still arrives, so this is a failed download and not an unreachable server.
  cut.cut_after = 10;
  EXPECT_EQ(test::failure(fetch_with(cut)), "Catalog download failed.");
}

TEST_F(CatalogFetch, EntityTagsMustBePlainText) {
  // A tab inside the tag still counts as plain text, while the non-ASCII bytes in the next reply
  // do not; there the tag is dropped and the document kept.
  const auto tagged = fetch_with(catalog_reply("Game", "W/\"a\tb\""));
  ASSERT_TRUE(tagged);
  EXPECT_EQ(std::get<Downloaded>(*tagged).etag, "W/\"a\tb\"");
  const auto odd = fetch_with(catalog_reply("Game", "\"caf\xC3\xA9\""));
  ASSERT_TRUE(odd);
  EXPECT_EQ(std::get<Downloaded>(*odd).etag, std::nullopt);

  // A stored tag that is not plain text never reaches a request header.
  ASSERT_TRUE(fetch_with(Reply::status_only(304), "\"v1\"\x01"));
  EXPECT_EQ(server_.received(kPath).back().header("if-none-match"), std::nullopt);
  EXPECT_EQ(fetch_with(Reply::status_only(304), "\"v1\""), Fetched{NotModified{}});
  EXPECT_EQ(server_.received(kPath).back().header("if-none-match"), "\"v1\"");
}

}  // namespace
}  // namespace corvane::game_catalog
