// Opening and pruning a full local store, and persisting one finished session with a checkpoint.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "native-core/storage/local_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::local_store::LocalStore;
using corvane::session_core::EndReason;
using corvane::session_core::SessionRecord;
using corvane::session_core::TitleSource;

// Fills a store in a temporary directory for each benchmark, then times opening it, pruning it, or
// recording a finished session beside a running one. The store is given the same fixed time
// throughout, so the sessions' ages do not depend on when the bench runs. Filling aborts on
// failure, since timings over a half-filled store would mean nothing.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

SessionRecord session(std::uint64_t i, std::uint64_t ended) {
  return SessionRecord{
      "Game.exe", "session-" + std::to_string(i), "A Game Title",    ended - 60'000, ended,
      60,         EndReason::ProcessExited,       TitleSource::Steam};
}

// 5,000 pending sessions over the last 20 days, and the 200 newest sessions already shared.
void fill(const fs::path& dir) {
  auto store = LocalStore::open(dir, kNow);
  std::vector<SessionRecord> records;
  // Session i ends i minutes after the moment 20 days before kNow, so a higher number means a
  // later end; the last one, 5,199, ends about 3.6 days after the first.
  for (std::uint64_t i = 0; i < 5200; ++i)
    records.push_back(session(i, kNow - 20 * kDay + i * 60'000));
  if (!store->record_sessions(std::nullopt, records)) std::abort();
  auto shared =
      store->write([](corvane::sqlite::Connection& db) -> corvane::local_store::Step<void> {
        // The 200 latest ends belong to numbers 5,000 to 5,199.
        if (!db.execute("UPDATE sessions SET uploaded_at_ms = ended_at_ms WHERE seq IN (SELECT seq "
                        "FROM sessions ORDER BY ended_at_ms DESC LIMIT 200)")) {
          return corvane::local_store::step_failed();
        }
        return {};
      });
  if (!shared) std::abort();
}

void BM_OpenWithPrune(benchmark::State& state) {
  corvane::test::TempDir dir;
  fill(dir.path());
  for (auto _ : state) {
    // The store is destroyed at the end of each iteration, so closing it is timed as well.
    auto store = LocalStore::open(dir.path(), kNow);
    if (!store->available()) state.SkipWithError("store unavailable");
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_OpenWithPrune)->Unit(benchmark::kMillisecond);

void BM_Prune(benchmark::State& state) {
  corvane::test::TempDir dir;
  fill(dir.path());
  auto store = LocalStore::open(dir.path(), kNow);
  for (auto _ : state) {
    if (!store->prune(kNow)) state.SkipWithError("prune failed");
  }
}
BENCHMARK(BM_Prune)->Unit(benchmark::kMillisecond);

void BM_RecordSessionsWithCheckpoint(benchmark::State& state) {
  corvane::test::TempDir dir;
  fill(dir.path());
  auto store = LocalStore::open(dir.path(), kNow);
  // Starts beyond the 5,200 numbers used for filling and grows with each pass, so every finished
  // session has a new id, while the checkpoint keeps the id "running".
  std::uint64_t i = 100'000;
  auto checkpoint = session(0, kNow);
  checkpoint.upload_id = "running";
  checkpoint.end_reason = EndReason::Interrupted;
  for (auto _ : state) {
    std::vector<SessionRecord> finished{session(i++, kNow)};
    if (!store->record_sessions(checkpoint, finished)) state.SkipWithError("record failed");
  }
}
BENCHMARK(BM_RecordSessionsWithCheckpoint)->Unit(benchmark::kMicrosecond);

}  // namespace
