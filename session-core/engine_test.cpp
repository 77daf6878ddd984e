/*
 * Drives SessionEngine and its value types through their public calls and checks the resulting
 * records, snapshots and error texts. Each engine test builds its own engine, so no state passes
 * between tests. Time enters only as arguments, a monotonic Duration and a wall time in
 * milliseconds, so both clocks can be moved apart or backwards without sleeping. The usual path is
 * start, perhaps some ticks, then stop or interrupt, after which the record can be read from
 * finished() and history().
 */
#include "session-core/engine.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::session_core {
namespace {

constexpr char kRunning[] = "A session is already running. Stop it before selecting another app.";
constexpr char kGone[] = "That process is no longer available. Refresh and choose it again.";

// Two calls with the same arguments give equal identities, so start(game(), game(), ...) stands
// for a chosen process that was observed unchanged. Altering one argument gives a mismatch in just
// that field.
ProcessIdentity game(std::string name = "Game", std::uint64_t start = 100, std::uint32_t pid = 7) {
  return ProcessIdentity{std::move(name), start, pid};
}

Duration secs(std::uint64_t s, std::uint32_t ns = 0) {
  return Duration{s, ns};
}

TEST(ProcessIdentity, EqualOnlyWhenAllThreeFieldsAre) {
  EXPECT_EQ(game(), game());
  EXPECT_NE(game(), game("Game", 100, 8));
  EXPECT_NE(game(), game("Game", 101, 7));
  EXPECT_NE(game(), game("game", 100, 7));
  EXPECT_NE(game(), game("Game ", 100, 7));
}

TEST(TextForms, RoundTripAndAcceptOnlyExactForms) {
  // Both enumerations have the values 0 to 4, so one loop covers them. A value added to either
  // needs a higher bound here.
  for (int i = 0; i < 5; ++i) {
    auto r = static_cast<EndReason>(i);
    EXPECT_EQ(from_text<EndReason>(to_text(r)), r);
    auto s = static_cast<TitleSource>(i);
    EXPECT_EQ(from_text<TitleSource>(to_text(s)), s);
  }
  EXPECT_EQ(to_text(EndReason::CompanionClosed), "companion_closed");
  EXPECT_EQ(to_text(TitleSource::Correction), "correction");
  // The last entry is a valid text of the other enumeration, which shows that the two sets are
  // kept apart.
  for (std::string_view bad : {"Interrupted", " interrupted", "interrupted ", "", "catalog"}) {
    EXPECT_FALSE(from_text<EndReason>(bad)) << bad;
  }
  for (std::string_view bad : {"Steam", "steam\n", "user_stopped", ""}) {
    EXPECT_FALSE(from_text<TitleSource>(bad)) << bad;
  }
}

TEST(Duration, SubtractionSaturatesAndCarries) {
  // The nanoseconds borrow one second: 1,000,000,100 - 200 = 999,999,900, which leaves 4 - 2 = 2
  // seconds.
  EXPECT_EQ(secs(5, 100).saturating_sub(secs(2, 200)), secs(2, 999'999'900));
  EXPECT_EQ(secs(2).saturating_sub(secs(5)), Duration{});
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-5)), Duration{});
  EXPECT_EQ(Duration::from_chrono(std::chrono::nanoseconds(6'000'000'001)), secs(6, 1));
  // 1,999,999 ns is just under 2 ms, and the fraction is dropped rather than rounded.
  EXPECT_EQ(secs(6, 1'999'999).whole_millis(), 6001u);
}

TEST(SessionEngine, StartRefusesWhileRunningAndKeepsTheSession) {
  SessionEngine e;
  ASSERT_TRUE(e.start(game(), game(), secs(10), 1000));
  // Passed as both choice and observation, this identity would be accepted by an idle engine, so
  // only the running session can cause the refusal.
  auto other = game("Other", 5, 9);
  auto r = e.start(other, other, secs(11), 2000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRunning);
  auto cp = e.checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->app_name, "Game");
  EXPECT_EQ(cp->started_at_ms, 1000u);
}

TEST(SessionEngine, StartRefusesAProcessThatIsNotAvailable) {
  struct Case {
    const char* what;
    ProcessIdentity identity;
    std::optional<ProcessIdentity> observed;
  };
  // The first two rows observe exactly what was chosen, so the name or start time itself must
  // cause the refusal. The others have a valid choice but a missing or differing observation.
  const Case cases[] = {
      {"blank name", game("  \t"), game("  \t")},
      {"start time 0", game("Game", 0), game("Game", 0)},
      {"no observation", game(), std::nullopt},
      {"other pid", game(), game("Game", 100, 8)},
      {"other start time", game(), game("Game", 101)},
      {"other name", game(), game("Gam")},
  };
  for (const auto& c : cases) {
    // A fresh engine for each row keeps a wrongly accepted start from making later rows fail with
    // kRunning instead.
    SessionEngine e;
    auto r = e.start(c.identity, c.observed, secs(1), 1);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), kGone) << c.what;
    EXPECT_FALSE(e.is_tracking()) << c.what;
  }
}

// A name of nothing but white space is refused, yet the check must not trim the name that is
// stored.
TEST(SessionEngine, NameWithLeadingSpacesIsAcceptedAndKept) {
  SessionEngine e;
  auto id = game("  Game");
  ASSERT_TRUE(e.start(id, id, secs(0), 5));
  ASSERT_TRUE(e.stop(EndReason::UserStopped, secs(3), 9));
  EXPECT_EQ(e.finished().at(0).app_name, "  Game");
}

TEST(SessionEngine, TickWithAnotherStartTimeEndsAsProcessExitedAtThatTick) {
  SessionEngine e;
  ASSERT_TRUE(e.start(game(), game(), secs(10), 1000));
  e.tick(game(), secs(12), 3000);
  EXPECT_TRUE(e.is_tracking());
  // Same pid and name but another start time, as when a pid is reused. The session ends with this
  // tick's times, not those of the last matching tick: 15 s 500 ns - 10 s gives 5 whole seconds.
  e.tick(game("Game", 999), secs(15, 500), 6500);
  EXPECT_FALSE(e.is_tracking());
  ASSERT_EQ(e.finished().size(), 1u);
  const auto& r = e.finished()[0];
  EXPECT_EQ(r.end_reason, EndReason::ProcessExited);
  EXPECT_EQ(r.ended_at_ms, 6500u);
  EXPECT_EQ(r.elapsed_secs, 5u);
  EXPECT_EQ(r.started_at_ms, 1000u);

  SessionEngine gone;
  ASSERT_TRUE(gone.start(game(), game(), secs(0), 0));
  gone.tick(std::nullopt, secs(4), 4000);
  ASSERT_EQ(gone.history().size(), 1u);
  EXPECT_EQ(gone.history()[0].end_reason, EndReason::ProcessExited);
}

TEST(SessionEngine, InterruptEndsAtTheLatestTick) {
  SessionEngine e;
  ASSERT_TRUE(e.start(game(), game(), secs(0), 0));
  e.set_id("id-1");
  e.set_title("Title", TitleSource::Steam);
  e.tick(game(), secs(1), 1000);
  e.tick(game(), secs(3, 900'000'000), 3000);
  // Taken before the interrupt, yet equal to the record that the interrupt produces: a checkpoint
  // already carries the Interrupted reason and the latest tick's times.
  auto cp = e.checkpoint();
  ASSERT_TRUE(e.interrupt());
  EXPECT_FALSE(e.interrupt());
  ASSERT_EQ(e.finished().size(), 1u);
  // interrupt() is given no time, so the end comes from the second tick: wall time 3000, and 3.9 s
  // cut to 3.
  SessionRecord expected{
      "Game", "id-1", "Title", 0, 3000, 3, EndReason::Interrupted, TitleSource::Steam};
  EXPECT_EQ(e.finished()[0], expected);
  EXPECT_EQ(cp, expected);
  EXPECT_FALSE(e.checkpoint());
}

TEST(SessionEngine, StopWithEarlierMonotonicTimeRecordsZeroSeconds) {
  SessionEngine e;
  ASSERT_TRUE(e.start(game(), game(), secs(50), 1000));
  // Both clocks lie before the start here. The monotonic difference, 20 - 50, saturates at zero
  // instead of wrapping to a huge unsigned value.
  ASSERT_TRUE(e.stop(EndReason::Switched, secs(20), 500));
  const auto& r = e.finished().at(0);
  EXPECT_EQ(r.elapsed_secs, 0u);
  EXPECT_EQ(r.ended_at_ms, 500u);  // wall times are copied as given
  EXPECT_EQ(r.end_reason, EndReason::Switched);
  EXPECT_FALSE(e.stop(EndReason::UserStopped, secs(60), 2000));
}

TEST(SessionEngine, StopComputesElapsedAfreshNotFromTheLastTick) {
  SessionEngine e;
  ASSERT_TRUE(e.start(game(), game(), secs(0), 0));
  e.tick(game(), secs(2), 2000);
  // The last tick stood at 2 s. The stop's own time counts, and 9.999999999 s is cut to 9.
  ASSERT_TRUE(e.stop(EndReason::UserStopped, secs(9, 999'999'999), 10'000));
  EXPECT_EQ(e.finished().at(0).elapsed_secs, 9u);
}

TEST(SessionEngine, ObservationGapBoundaries) {
  const Duration max = secs(6);
  SessionEngine idle;
  EXPECT_FALSE(idle.observation_gap(secs(100), 100'000, max));

  SessionEngine e;
  // No tick follows, so the checks below all measure from 10 s monotonic and 20,000 ms wall time.
  // Either clock alone can report a gap, and only a difference above the maximum counts.
  ASSERT_TRUE(e.start(game(), game(), secs(10), 20'000));
  EXPECT_FALSE(e.observation_gap(secs(16), 20'000, max));              // exactly 6 s
  EXPECT_TRUE(e.observation_gap(secs(16, 1), 20'000, max));            // 6 s + 1 ns
  EXPECT_FALSE(e.observation_gap(secs(10), 26'000, max));              // wall +6,000 ms
  EXPECT_TRUE(e.observation_gap(secs(10), 26'001, max));               // wall +6,001 ms
  EXPECT_FALSE(e.observation_gap(secs(10), 14'000, max));              // wall -6,000 ms
  EXPECT_TRUE(e.observation_gap(secs(10), 13'999, max));               // wall -6,001 ms
  EXPECT_FALSE(e.observation_gap(secs(5), 20'000, max));               // monotonic earlier
  // The maximum becomes 6000 whole milliseconds for the wall comparison, so a difference of 6001
  // exceeds it.
  EXPECT_TRUE(e.observation_gap(secs(10), 26'001, secs(6, 999'999)));  // ms truncated
}

TEST(SessionEngine, SetTitleTrimsAndCutsAtScalarValues) {
  SessionEngine e;
  e.set_title("ignored while idle", TitleSource::Catalog);
  ASSERT_TRUE(e.start(game(), game(), secs(0), 0));
  // Each call takes a new checkpoint and dereferences it unchecked, so both helpers need a running
  // session.
  auto title = [&] { return e.checkpoint()->title; };
  auto source = [&] { return e.checkpoint()->title_source; };

  // The no-break space is trimmed along with the ASCII spaces.
  e.set_title("  Padded \u00a0", TitleSource::Catalog);
  EXPECT_EQ(title(), "Padded");
  EXPECT_EQ(source(), TitleSource::Catalog);

  e.set_title(std::string(200, 'x'), TitleSource::Epic);
  EXPECT_EQ(title(), std::string(160, 'x'));
  EXPECT_EQ(source(), TitleSource::Epic);

  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "\u00e9";  // two bytes each
  e.set_title(wide, TitleSource::Metadata);
  // 161 characters take 322 bytes, and cutting to 160 characters leaves 320. A limit counted in
  // bytes would have left only 80 characters.
  EXPECT_EQ(title()->size(), 320u);

  // Trimming leaves nothing of this title, so the call changes neither the title nor its source.
  e.set_title(" \t\u3000\n", TitleSource::Correction);
  EXPECT_EQ(title()->size(), 320u);
  EXPECT_EQ(source(), TitleSource::Metadata);
}

TEST(SessionEngine, FirstIdWins) {
  SessionEngine e;
  e.set_id("dropped");
  ASSERT_TRUE(e.start(game(), game(), secs(0), 0));
  e.set_id("first");
  e.set_id("second");
  EXPECT_EQ(e.checkpoint()->upload_id, "first");
}

TEST(SessionEngine, HistoryKeepsNewest200AndFinishedKeepsAll) {
  SessionEngine e;
  // The loop index doubles as the start time, which identifies each record. History runs newest
  // first, so 200 leads and record 0 has been dropped; finished() runs oldest first and still has
  // it.
  for (std::uint64_t i = 0; i < 201; ++i) {
    ASSERT_TRUE(e.start(game(), game(), secs(i), i));
    ASSERT_TRUE(e.stop(EndReason::UserStopped, secs(i), i));
  }
  ASSERT_EQ(e.history().size(), 200u);
  EXPECT_EQ(e.history().front().started_at_ms, 200u);
  EXPECT_EQ(e.history().back().started_at_ms, 1u);
  ASSERT_EQ(e.finished().size(), 201u);
  EXPECT_EQ(e.finished().front().started_at_ms, 0u);
  EXPECT_EQ(e.take_finished().size(), 201u);
  EXPECT_TRUE(e.finished().empty());
}

TEST(SessionEngine, RestoreFinishedPutsRecordsFirst) {
  auto rec = [](std::uint64_t t) {
    SessionRecord r;
    r.app_name = "g";
    r.started_at_ms = t;
    return r;
  };
  SessionEngine e;
  ASSERT_TRUE(e.start(game(), game(), secs(0), 3));
  ASSERT_TRUE(e.stop(EndReason::UserStopped, secs(1), 4));
  // Restored records keep their given order and go ahead of the one the engine finished itself,
  // which started at 3.
  e.restore_finished({rec(1), rec(2)});
  ASSERT_EQ(e.finished().size(), 3u);
  EXPECT_EQ(e.finished()[0].started_at_ms, 1u);
  EXPECT_EQ(e.finished()[1].started_at_ms, 2u);
  EXPECT_EQ(e.finished()[2].started_at_ms, 3u);
}

TEST(SessionEngine, SnapshotsReadTheCurrentTimeAndPassTheNoticeThrough) {
  auto history = std::vector<SessionRecord>(3, SessionRecord{.app_name = "old"});
  auto e = SessionEngine::with_history(history);
  const MonoInstant at{std::chrono::seconds(42)};
  EXPECT_FALSE(e.active_snapshot(secs(1), at));
  ASSERT_TRUE(e.start(game(), game(), secs(10), 5000));
  e.set_title("T", TitleSource::Steam);
  // This tick would give 2 s elapsed. The snapshot has to use the time it is passed instead: 15.7
  // - 10 = 5.7 s.
  e.tick(game(), secs(12), 7000);
  auto s = e.snapshot(secs(15, 700'000'000), at, "Storage problem");
  EXPECT_EQ(s.history, history);
  EXPECT_EQ(s.notice, "Storage problem");
  ASSERT_TRUE(s.active);
  EXPECT_EQ(s.active->app_name, "Game");
  EXPECT_EQ(s.active->title, "T");
  EXPECT_EQ(s.active->elapsed, secs(5, 700'000'000));
  EXPECT_EQ(s.active->elapsed_secs, 5u);
  EXPECT_EQ(s.active->observed_at, at);
  EXPECT_EQ(s.active->started_at_ms, 5000u);
  // A time before the start gives zero elapsed, and the snapshot is still present.
  EXPECT_EQ(e.active_snapshot(secs(3), at)->elapsed, Duration{});

  e.replace_history({});
  EXPECT_TRUE(e.snapshot(secs(16), at, std::nullopt).history.empty());
}

}  // namespace
}  // namespace corvane::session_core
