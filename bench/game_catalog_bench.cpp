// Reading, indexing and querying a game catalogue of the largest accepted size (8 MiB).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <simdjson.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio.hpp"
#include "native-core/recognition/catalog/catalog.hpp"

namespace {

namespace catalog = corvane::game_catalog;

// Fills one catalogue document as close to the size limit as whole entries allow, then times
// parsing it, indexing it and looking things up in the result. The benchmarks share that document,
// along with query paths and titles numbered like its entries. The lookup benchmarks build their
// index before the timed loop. At the end the binary prints parsing plus indexing against
// simdjson's DOM, with the peak memory of the same work.
struct Document {
  std::string json;
  std::vector<std::string> mac_paths;
  std::vector<std::string> titles;
};

std::string title_of(std::size_t i) {
  return "Sample Game Title " + std::to_string(i);
}

// The static is built on the first call and returned by reference afterwards; callers fetch it
// before their loop, which keeps the building out of the timings.
const Document& document() {
  static const Document built = [] {
    catalog::Payload payload{1, "backend", 1'700'000'000, "Catalogue data", {}, {}};
    Document doc;
    // Serialised sizes are summed as entries are added: `["p","n","t","k"],` and
    // `["t",["a","b"]],` carry 14 and 13 bytes of punctuation.
    std::size_t size = catalog::to_json(payload).size();
    // There is no end condition: the loop stops at the first entry that would push the sum past
    // the limit, before storing either it or its aliases.
    for (std::size_t i = 0;; ++i) {
      const std::string title = title_of(i);
      catalog::Entry entry;
      if (i % 4 == 0) {
        entry = {catalog::Platform::Macos,
                 "studio " + std::to_string(i % 97) + "/game " + std::to_string(i) + ".app", title,
                 catalog::Kind::Game};
      } else {
        // File names shared by a few hundred entries, told apart by their directories.
        entry = {
            catalog::Platform::Windows,
            "publisher" + std::to_string(i) + "/bin/win64/game" + std::to_string(i % 400) + ".exe",
            title, i % 50 ? catalog::Kind::Game : catalog::Kind::Launcher};
      }
      // Summed before the entry is moved into the payload. Entry 1 has a 30-byte name and a
      // 19-byte title, so it adds 63 bytes plus its platform and kind texts.
      std::size_t added = 14 + catalog::platform_text(entry.platform).size() + entry.name.size() +
                          entry.title.size() + catalog::kind_text(entry.kind).size();
      catalog::AliasGroup group{title, {"Alias " + std::to_string(i), "SGT " + std::to_string(i)}};
      const bool aliased = i % 10 == 0;
      if (aliased) added += 13 + title.size() + group.names[0].size() + group.names[1].size() + 3;
      if (size + added > catalog::kMaxDocumentBytes) break;
      size += added;
      payload.entries.push_back(std::move(entry));
      if (aliased) payload.aliases.push_back(std::move(group));
    }
    doc.json = catalog::to_json(payload);
    // The loop above stored one entry per number, so index and number agree and steps of 4 hit
    // only macOS entries. Entry 100, "studio 3/game 100.app", is queried as "/Applications/Studio
    // 3/Game 100.app/Contents/MacOS/game".
    for (std::size_t i = 0; i < payload.entries.size() && doc.mac_paths.size() < 1000; i += 4) {
      doc.mac_paths.push_back("/Applications/Studio " + std::to_string(i % 97) + "/Game " +
                              std::to_string(i) + ".app/Contents/MacOS/game");
    }
    // Numbers 0 to 6,993 in steps of 7. Ten of them, 350 being the first, are Windows entries of
    // kind Launcher, not Game.
    for (std::size_t i = 0; i < 1000; ++i) doc.titles.push_back(title_of(i * 7));
    return doc;
  }();
  return built;
}

void BM_ParseCatalog8MiB(benchmark::State& state) {
  const Document& doc = document();
  for (auto _ : state) {
    auto payload = catalog::parse_payload(doc.json);
    benchmark::DoNotOptimize(payload);
  }
  if (doc.json.size() > catalog::kMaxDocumentBytes) state.SkipWithError("document too large");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.json.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.json.size());
  state.counters["doc_MiB"] = static_cast<double>(doc.json.size()) / (1 << 20);
}
BENCHMARK(BM_ParseCatalog8MiB)->Unit(benchmark::kMillisecond);

// The yardstick: simdjson parsing the same document into its DOM, in the same run.
void BM_YardstickSimdjsonDom8MiB(benchmark::State& state) {
  const Document& doc = document();
  // The parser outlives the iterations and so reuses its buffers, and the padded copy simdjson
  // needs is made before the loop: only parsing is timed.
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(doc.json);
  for (auto _ : state) {
    auto element = parser.parse(padded);
    benchmark::DoNotOptimize(element);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.json.size()));
}
BENCHMARK(BM_YardstickSimdjsonDom8MiB)->Unit(benchmark::kMillisecond);

// Reading and indexing together, as the maintainer does with every download.
void BM_ParseAndIndexCatalog8MiB(benchmark::State& state) {
  const Document& doc = document();
  for (auto _ : state) {
    auto index = catalog::Index::read(doc.json);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_ParseAndIndexCatalog8MiB)->Unit(benchmark::kMillisecond);

// Resident memory of this process and its peak since the last reset, in bytes.
std::pair<std::size_t, std::size_t> resident() {
  std::ifstream status("/proc/self/status");
  std::size_t now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:   2048 kB" gives 2,097,152: stoull skips the blanks and stops at the unit. A missing
    // line leaves 0.
    if (line.rfind("VmRSS:", 0) == 0) now = std::stoull(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stoull(line.substr(6)) * 1024;
  }
  return {now, peak};
}

// The peak of one reading and indexing beyond the document, against the document's size. Freed
// memory goes back to the system first, so that the peak is not hidden in reused heap.
void BM_CatalogPeakMemory(benchmark::State& state) {
  const Document& doc = document();
  std::size_t extra = 0;
  for (auto _ : state) {
    malloc_trim(0);
    // Writing 5 sets the kernel's peak mark back to the current resident size. The temporary
    // stream closes at the end of the statement, so the reset is done before the next reading.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = resident().first;
    {
      auto index = catalog::Index::read(doc.json);
      benchmark::DoNotOptimize(index);
    }
    const std::size_t peak = resident().second;
    // The sizes are unsigned, so a peak below the start must be cut to 0 instead of wrapping
    // round.
    extra = std::max(extra, peak > before ? peak - before : 0);
  }
  state.counters["peak_MiB"] = static_cast<double>(extra) / (1 << 20);
  state.counters["peak_per_doc"] =
      static_cast<double>(extra) / static_cast<double>(doc.json.size());
}
BENCHMARK(BM_CatalogPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IndexCatalog8MiB(benchmark::State& state) {
  const auto payload = catalog::parse_payload(document().json);
  for (auto _ : state) {
    auto index = catalog::Index::build(*payload);
    benchmark::DoNotOptimize(index);
  }
  state.counters["entries"] = static_cast<double>(payload->entries.size());
}
BENCHMARK(BM_IndexCatalog8MiB)->Unit(benchmark::kMillisecond);

void BM_LookupPath(benchmark::State& state) {
  const Document& doc = document();
  catalog::Catalog installed;
  installed.install(*catalog::Index::build(*catalog::parse_payload(doc.json)));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    auto match = installed.lookup_path(doc.mac_paths[i++ % doc.mac_paths.size()]);
    found += match.has_value();
    benchmark::DoNotOptimize(match);
  }
  state.counters["hit_rate"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LookupPath);

void BM_LookupSharedWindowsName(benchmark::State& state) {
  const auto index = catalog::Index::build(*catalog::parse_payload(document().json));
  std::size_t i = 1;
  for (auto _ : state) {
    // Number 401 asks for "game1.exe", which is the file name of entry 1 too, so only the
    // publisher directory tells them apart.
    const std::string path = "c:/games/publisher" + std::to_string(i) + "/bin/win64/game" +
                             std::to_string(i % 400) + ".exe";
    // Skips the multiples of 4, which are macOS entries: 1, 2, 3, 5, 6, 7, 9.
    i = i % 4 == 3 ? i + 2 : i + 1;
    auto match = index->lookup(catalog::Platform::Windows, path);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_LookupSharedWindowsName)->Unit(benchmark::kMicrosecond);

void BM_UniqueGameTitle(benchmark::State& state) {
  const Document& doc = document();
  catalog::Catalog installed;
  installed.install(*catalog::Index::build(*catalog::parse_payload(doc.json)));
  std::size_t i = 0;
  for (auto _ : state) {
    auto title = installed.unique_game_title(doc.titles[i++ % doc.titles.size()]);
    benchmark::DoNotOptimize(title);
  }
}
BENCHMARK(BM_UniqueGameTitle);

}  // namespace

// The names must equal the benchmark functions' names: without a run of ours or of the yardstick
// the whole line is left out, and a counter whose benchmark did not run is skipped.
CORVANE_BENCHMARK_MAIN_WITH_RATIOS(corvane::bench::Ratio{
    .path = "game catalogue (parse and index 8 MiB)",
    .ours = "BM_ParseAndIndexCatalog8MiB",
    .yardstick = "BM_YardstickSimdjsonDom8MiB",
    .counters = {{"peak_per_doc", "peak", "x the document", "BM_CatalogPeakMemory"},
                 {"peak_MiB", "peak", "MiB", "BM_CatalogPeakMemory"}}})
