// Reading a Steam app cache of the largest accepted size (64 MiB) for a library of 200 games.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/ratio.hpp"
#include "native-core/recognition/launchers/steam_appinfo.hpp"
#include "tests/support/steam_appinfo_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fixture = corvane::test_support::appinfo;
namespace appinfo = corvane::steam_appinfo;

// One app record with three launch entries, one for Windows and two for Linux, plus the bulk added
// below.
fixture::App app(uint32_t id) {
  fixture::App a{id,
                 fixture::app_tree("Game " + std::to_string(id), "game",
                                   {{"windows", "bin/game.exe"},
                                    {"linux", "Game.app/Contents/MacOS/game"},
                                    {"linux", "game.sh"}}),
                 {}};
  // Depots, branches and localised texts make up most of a real record.
  std::vector<fixture::Entry> depots;
  // Forty depots for each app. The depot ids do not overlap between apps, as id 7 gets 700 to 739
  // and id 8 starts at 800.
  for (int d = 0; d < 40; ++d) {
    depots.push_back(fixture::Entry::object(
        std::to_string(d), {fixture::Entry::number32("depotid", id * 100 + d),
                            fixture::Entry::string("name", "Depot content " + std::string(60, 'd')),
                            fixture::Entry::number64("manifest", id * 1000ull + d),
                            fixture::Entry::number32("size", 1 << 20)}));
  }
  // The depots go under the first root entry, so app_tree must return at least one.
  a.tree[0].children.push_back(fixture::Entry::object("depots", std::move(depots)));
  return a;
}

// The encoded cache file together with the ids to look up in it. Both are built in one pass, so
// every wanted id has a record in the bytes.
struct Library {
  std::vector<uint8_t> bytes;
  appinfo::Wanted wanted;
};

const Library& library() {
  static const Library built = [] {
    // Apps until the file nearly reaches the limit; every 50th one is installed.
    fixture::Writer writer(appinfo::kMagic29);
    Library lib;
    // Stops at 64 KiB below the limit. The last record may pass that mark, and finish() still has
    // to complete the file, so the margin keeps the result within the accepted size.
    for (uint32_t id = 1; writer.size() < appinfo::kMaxFileBytes - (64u << 10); ++id) {
      writer.add(app(id));
      // Wanted ids are 50, 100, 150 and so on, spread over the whole file so that a parser cannot
      // stop early. The 200th would be id 10000.
      if (id % 50 == 0 && lib.wanted.size() < 200) lib.wanted.emplace(id, "dir");
    }
    lib.bytes = writer.finish();
    return lib;
  }();
  return built;
}

void BM_ParseAppinfo64MiB(benchmark::State& state) {
  // Fetched before the loop, so that building the file is not timed.
  const Library& lib = library();
  std::size_t records = 0;
  for (auto _ : state) {
    auto found = appinfo::parse(lib.bytes, lib.wanted);
    records = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lib.bytes.size()));
  state.counters["file_MiB"] = static_cast<double>(lib.bytes.size()) / (1 << 20);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ParseAppinfo64MiB)->Unit(benchmark::kMillisecond);

// Resident memory of this process, and its peak since the last reset, in bytes.
struct Resident {
  std::size_t now = 0;
  std::size_t peak = 0;
};

// The kernel reports both values in kB, hence the factor 1024. Each label is six characters long,
// and stoull skips the blanks after it and stops at the unit: "VmRSS:  2048 kB" gives 2097152
// bytes. A value stays 0 if its line is absent.
Resident resident() {
  std::ifstream status("/proc/self/status");
  Resident r;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::stoull(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stoull(line.substr(6)) * 1024;
  }
  return r;
}

// Freed memory goes back to the system first, so that the peak is not hidden in reused heap.
void reset_peak() {
  malloc_trim(0);
  // On Linux this write sets the peak, VmHWM, back to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

const std::filesystem::path& library_file() {
  // Declared before path, whose initialiser uses it. Being static, the directory and the file in
  // it last until the process exits.
  static corvane::test::TempDir dir;
  static const std::filesystem::path path = [] {
    const Library& lib = library();
    auto p = dir / "appinfo.vdf";
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(lib.bytes.data()),
               static_cast<std::streamsize>(lib.bytes.size()));
    return p;
  }();
  return path;
}

void BM_ReadAppinfoFile64MiB(benchmark::State& state) {
  const Library& lib = library();
  const auto& path = library_file();
  // Must come after the library is built and written, or the peak would include that work. The
  // library's own bytes are still resident and so are part of before.now.
  reset_peak();
  const Resident before = resident();
  for (auto _ : state) {
    auto found = appinfo::launch_records(path, lib.wanted);
    benchmark::DoNotOptimize(found);
  }
  const Resident after = resident();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lib.bytes.size()));
  // The sizes are unsigned, so a peak below the starting value is reported as 0 and does not wrap
  // round. A start of 150 MiB and a peak of 220 MiB give 70.
  state.counters["extra_resident_MiB"] =
      static_cast<double>(after.peak > before.now ? after.peak - before.now : 0) / (1 << 20);
}
BENCHMARK(BM_ReadAppinfoFile64MiB)->Unit(benchmark::kMillisecond);

// The yardstick: a plain read loop over the same file with a 1 MiB buffer, as `cat` reads it.
void BM_YardstickReadLoop64MiB(benchmark::State& state) {
  const auto& path = library_file();
  // Allocated once outside the loop, so the yardstick times only open, read and close.
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * library().bytes.size()));
}
BENCHMARK(BM_YardstickReadLoop64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmark and counter names are plain strings that the compiler does not check, so renaming
// a benchmark or its counter means changing it here too.
CORVANE_BENCHMARK_MAIN_WITH_RATIOS(corvane::bench::Ratio{
    .path = "steam app cache (read and parse 64 MiB)",
    .ours = "BM_ReadAppinfoFile64MiB",
    .yardstick = "BM_YardstickReadLoop64MiB",
    .counters = {{"extra_resident_MiB", "extra resident", "MiB"}}})
