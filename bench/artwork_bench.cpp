// Validating a full-size picture: signature and header checks, decoding 2048 x 2048 RGBA,
// boxing it down to 128 x 128 and re-encoding it.

#include <benchmark/benchmark.h>

#include "native-core/backend/artwork.hpp"
#include "tests/support/png_fixture.hpp"

namespace {

// Times the PNG validator on a 2048 x 2048 picture it must accept and on a file it should refuse
// from its header. Both inputs are made before their loops, so only the validator is timed.
void BM_ValidateAndNormalize2048(benchmark::State& state) {
  const std::string png = corvane::test::make_png(2048, 2048);
  for (auto _ : state) {
    auto image = corvane::artwork::validate_and_normalize_png(png);
    if (!image) state.SkipWithError("refused");
    benchmark::DoNotOptimize(image);
  }
  // Counts the encoded PNG's bytes, not the 16 MiB of decoded pixels.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(png.size()));
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_ValidateAndNormalize2048)->Unit(benchmark::kMillisecond);

void BM_RefuseOversizedHeader(benchmark::State& state) {
  // One pixel wider than the picture accepted above.
  const std::string png = corvane::test::make_png_header_only(2049, 1, 1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::artwork::validate_and_normalize_png(png));
  }
}
BENCHMARK(BM_RefuseOversizedHeader);

}  // namespace
