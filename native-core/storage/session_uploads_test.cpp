/*
 * Exercises `Uploads` against a real `LocalStore` opened in a temporary folder. Sessions go in
 * through `record_sessions`, an account is observed, `pending` yields a batch and `acknowledge`
 * marks rows from a reply; the results are then read back with plain SQL on the `sessions` and
 * `upload_state` tables. Times are small offsets from one base, because what is offered depends on
 * how a session's end compares with the time its account was first seen. The last test swaps in an
 * unavailable store to follow the error path.
 */
#include "native-core/storage/session_uploads.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace corvane::session_uploads {
namespace {

namespace fs = std::filesystem;
using session_core::SessionRecord;

// The SQL texts below spell out sums of this base: 1800000000010 is `kT + 10` and 1800000000050 is
// `kT + 50`. Changing it means changing them too.
constexpr std::uint64_t kT = 1'800'000'000'000;

// Fills in every field a session needs to be offered, so a test can clear one field and see its
// effect alone. `ended` must be at least 500, or the unsigned subtraction for the start wraps
// around.
SessionRecord finished(std::string id, std::uint64_t ended) {
  SessionRecord r;
  r.app_name = "Game";
  r.upload_id = std::move(id);
  r.title = "Title";
  r.title_source = TitleSource::Epic;
  r.started_at_ms = ended - 500;
  r.ended_at_ms = ended;
  r.elapsed_secs = 1;
  r.end_reason = EndReason::ProcessExited;
  return r;
}

std::vector<std::string> ids_of(const std::vector<UploadSession>& batch) {
  std::vector<std::string> out;
  for (const auto& s : batch) out.push_back(s.id);
  return out;
}

class UploadsTest : public ::testing::Test {
 public:
  // A fatal failure here keeps the test body from running, so no test works on a store that did
  // not open.
  void SetUp() override { ASSERT_TRUE(store_->available()); }

  void add(std::vector<SessionRecord> records) {
    ASSERT_TRUE(store_->record_sessions(std::nullopt, records));
  }
  // Reads any single integer, not just counts: `since()` uses it for a column value. A query that
  // yields no integer becomes a failed step.
  std::int64_t count(const char* sql) {
    return store_
        ->read([&](sqlite::Connection& db) -> local_store::Step<std::int64_t> {
          auto value = local_store::query_int(db, sql);
          if (!value) return local_store::step_failed();
          return *value;
        })
        .value();
  }
  std::uint64_t since() {
    return static_cast<std::uint64_t>(count("SELECT since_ms FROM upload_state"));
  }

  test::TempDir dir_;
  // Must stay declared after `dir_`: its initializer uses the folder's path, and members are
  // destroyed in reverse, so this reference to the store is dropped before the folder object goes.
  std::shared_ptr<local_store::LocalStore> store_ = local_store::LocalStore::open(dir_.path(), kT);
};

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0, 10, 0xab, 0xff};
  // The byte 10 shows that the leading zero is kept: 00, 0a, ab, ff.
  EXPECT_EQ(hex_lower(bytes), "000aabff");
  auto a = random_device_id().value();
  auto b = random_device_id().value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(account_key("user-1").size(), 64u);
}

TEST_F(UploadsTest, PendingStartsStrictlyAfterTheAccountWasFirstSeen) {
  Uploads uploads(store_);
  ASSERT_TRUE(uploads.observe_account("user-a", kT));
  EXPECT_EQ(since(), kT);
  // The three incomplete sessions end at `kT + 5`, well after the account was seen, so only the
  // cleared field can explain their absence from the batch.
  auto no_title = finished("no-title", kT + 5);
  no_title.title.reset();
  auto no_source = finished("no-source", kT + 5);
  no_source.title_source.reset();
  auto no_id = finished("x", kT + 5);
  no_id.upload_id.reset();
  add({finished("at-t", kT), finished("after-t", kT + 1), no_title, no_source, no_id});
  auto batch = uploads.pending("user-a").value();
  // The session ending exactly at `kT` is left out and the one a millisecond later is offered,
  // which pins the comparison as strict.
  ASSERT_EQ(ids_of(batch), std::vector<std::string>{"after-t"});
  EXPECT_EQ(batch[0], (UploadSession{"after-t", "Title", TitleSource::Epic, kT + 1 - 500, kT + 1,
                                     EndReason::ProcessExited}));
  // Nothing is offered to another account, nor before any account was seen.
  EXPECT_TRUE(uploads.pending("user-b").value().empty());
}

TEST_F(UploadsTest, BatchesOfFiftyOldestFirstUntilAcknowledged) {
  Uploads uploads(store_);
  ASSERT_TRUE(uploads.observe_account("user-a", kT));
  std::vector<SessionRecord> records;
  // Recorded newest first, so the expected order s1 to s50 cannot come from insertion order; it
  // has to follow the end times.
  for (int i = 60; i >= 1; --i) records.push_back(finished("s" + std::to_string(i), kT + i));
  add(records);
  auto first = uploads.pending("user-a").value();
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first.front().id, "s1");
  EXPECT_EQ(first.back().id, "s50");

  // Accepts the whole batch by joining its ids with commas, giving `"s1","s2"` and so on inside
  // the array.
  std::string reply = R"({"accepted":[)";
  for (std::size_t i = 0; i < first.size(); ++i) {
    reply += (i ? ",\"" : "\"") + first[i].id + "\"";
  }
  reply += R"(],"rejected":[],"known":[]})";
  EXPECT_EQ(uploads.acknowledge(first, reply, kT + 100).value(), 50u);
  auto rest = uploads.pending("user-a").value();
  // 60 recorded less 50 acknowledged leaves 10, starting at s51.
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.front().id, "s51");
}

TEST_F(UploadsTest, BodyIsExact) {
  Uploads uploads(store_);
  std::vector<UploadSession> sessions = {
      {"a1", "Space \"Quest\" é", TitleSource::Catalog, 1, 2, EndReason::UserStopped},
      {"b2", "Other", TitleSource::Correction, 3, 4, EndReason::Switched},
  };
  auto body = uploads.body(sessions).value();
  // An empty batch still makes a complete body, and comparing it with the same stored id below
  // shows that the device id does not change between calls.
  auto again = uploads.body({}).value();
  auto device = store_
                    ->read([](sqlite::Connection& db) -> local_store::Step<std::string> {
                      auto st =
                          sqlite::Statement::prepare(db, "SELECT device_id FROM upload_state");
                      if (!st || st->step() != SQLITE_ROW) return local_store::step_failed();
                      auto id = st->text(0);
                      if (!id) return local_store::step_failed();
                      return *id;
                    })
                    .value();
  EXPECT_EQ(device.size(), 32u);
  EXPECT_EQ(device.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body,
            R"({"schemaVersion":1,"source":"desktop","deviceId":")" + device +
                R"(","sessions":[{"id":"a1","title":"Space \"Quest\" é","titleSource":"catalog",)"
                R"("startedAtMs":1,"endedAtMs":2,"endReason":"user_stopped"},)"
                R"({"id":"b2","title":"Other","titleSource":"correction","startedAtMs":3,)"
                R"("endedAtMs":4,"endReason":"switched"}]})");
  EXPECT_EQ(again, R"({"schemaVersion":1,"source":"desktop","deviceId":")" + device +
                       R"(","sessions":[]})");
  // No account was observed in this test, so asking for a body alone leaves one state row holding
  // the device id, with no account and a zero start time.
  EXPECT_EQ(count("SELECT count(*) FROM upload_state WHERE account_key IS NULL AND since_ms = 0"),
            1);
}

TEST_F(UploadsTest, RepliesOfTheWrongShapeMarkNothing) {
  Uploads uploads(store_);
  ASSERT_TRUE(uploads.observe_account("user-a", kT));
  add({finished("a", kT + 1)});
  auto batch = uploads.pending("user-a").value();
  // Each reply breaks one thing: a missing member, a null list, a number as id, a repeated member,
  // text after the value, an array at the top, nothing at all, and no JSON. Several of them accept
  // "a", so marking before the whole reply is checked would show up in the count below.
  for (std::string_view reply : {
           R"({"accepted":["a"],"rejected":[]})",
           R"({"accepted":["a"],"rejected":[],"known":null})",
           R"({"accepted":[1],"rejected":[],"known":[]})",
           R"({"accepted":["a"],"accepted":[],"rejected":[],"known":[]})",
           R"({"accepted":["a"],"rejected":[],"known":[]} x)",
           R"(["a"])",
           "",
           "not json",
       }) {
    SCOPED_TRACE(reply);
    auto r = uploads.acknowledge(batch, reply, kT + 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unexpected session sharing reply.");
  }
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE uploaded_at_ms IS NULL"), 1);
  // White space around the value and unknown members are fine.
  EXPECT_EQ(uploads
                .acknowledge(batch,
                             " \n{\"extra\":{},\"accepted\":[],\"rejected\":[\"a\"],"
                             "\"known\":[]}\n",
                             kT + 10)
                .value(),
            1u);
  // The id came back as rejected and is marked all the same: a rejected session is settled and not
  // offered again.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE uploaded_at_ms = 1800000000010"), 1);
}

TEST_F(UploadsTest, AcknowledgeMarksOnlyWhatWasSentAndKeepsTheFirstTime) {
  Uploads uploads(store_);
  ASSERT_TRUE(uploads.observe_account("user-a", kT));
  add({finished("a", kT + 1), finished("b", kT + 2), finished("never-sent", kT + 3)});
  auto batch = uploads.pending("user-a").value();
  // Relies on the oldest-first order: "never-sent" ends last, at `kT + 3`, so it is the back
  // element.
  batch.pop_back();  // "never-sent" stays out of this batch
  auto n = uploads.acknowledge(
      batch, R"({"accepted":["a"],"rejected":["never-sent"],"known":["a","b","zzz"]})", kT + 50);
  // The result counts ids in the reply, not rows changed: 1 accepted, 1 rejected and 3 known make
  // 5, while only the two sent sessions are marked.
  EXPECT_EQ(n.value(), 5u);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE uploaded_at_ms = 1800000000050"), 2);
  EXPECT_EQ(ids_of(uploads.pending("user-a").value()), std::vector<std::string>{"never-sent"});

  // Acknowledging "a" again succeeds, but its first time, `kT + 50`, must survive the later `kT +
  // 90`.
  ASSERT_TRUE(
      uploads.acknowledge(batch, R"({"accepted":["a"],"rejected":[],"known":[]})", kT + 90));
  EXPECT_EQ(count("SELECT uploaded_at_ms FROM sessions WHERE upload_id = 'a'"),
            static_cast<std::int64_t>(kT + 50));
}

TEST_F(UploadsTest, AccountChanges) {
  Uploads uploads(store_);
  ASSERT_TRUE(uploads.observe_account("user-a", kT));
  add({finished("under-a", kT + 10)});
  ASSERT_TRUE(uploads.observe_account("user-b", kT + 20));
  EXPECT_EQ(since(), kT + 20);
  add({finished("under-b", kT + 30)});
  // "under-a" ended at `kT + 10`, before user-b was first seen at `kT + 20`, so it is not offered
  // to the new account.
  EXPECT_EQ(ids_of(uploads.pending("user-b").value()), std::vector<std::string>{"under-b"});
  EXPECT_TRUE(uploads.pending("user-a").value().empty());

  // Signing out and back in as the same account keeps its time.
  add({finished("signed-out", kT + 40)});
  // Had this moved the start to `kT + 50`, both "under-b" (`kT + 30`) and "signed-out" (`kT + 40`)
  // would drop out of the batch.
  ASSERT_TRUE(uploads.observe_account("user-b", kT + 50));
  EXPECT_EQ(since(), kT + 20);
  EXPECT_EQ(ids_of(uploads.pending("user-b").value()),
            (std::vector<std::string>{"under-b", "signed-out"}));
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE uploaded_at_ms IS NULL"), 3);
}

// The reply given to `acknowledge` is well formed, so its error can only be the store's reason and
// not the complaint about a reply's shape.
TEST(UploadsUnavailable, AnswersWithTheStoreReason) {
  Uploads uploads(local_store::LocalStore::unavailable("Local data is unavailable."));
  EXPECT_EQ(uploads.observe_account("a", 1).error(), "Local data is unavailable.");
  EXPECT_EQ(uploads.pending("a").error(), "Local data is unavailable.");
  EXPECT_EQ(uploads.body({}).error(), "Local data is unavailable.");
  EXPECT_EQ(uploads.acknowledge({}, R"({"accepted":[],"rejected":[],"known":[]})", 1).error(),
            "Local data is unavailable.");
}

}  // namespace
}  // namespace corvane::session_uploads
