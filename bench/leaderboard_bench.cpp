// Reading a full standings answer: 100 entries, validated and masked.

#include <benchmark/benchmark.h>

#include "native-core/backend/leaderboard.hpp"
#include "tests/support/standings_fixture.hpp"

namespace {

// Times turning one standings reply of 100 entries, made before the loop, into a board for the
// minutes metric; a refused reply marks the run as failed, so that a quick refusal cannot pass for
// a fast parse.
void BM_ParseStandings100(benchmark::State& state) {
  const std::string body = corvane::test::standings_reply(100);
  for (auto _ : state) {
    auto board = corvane::leaderboard::parse(body, corvane::leaderboard::Metric::Minutes);
    if (!board) state.SkipWithError("refused");
    benchmark::DoNotOptimize(board);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseStandings100)->Unit(benchmark::kMicrosecond);

}  // namespace
