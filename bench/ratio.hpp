// Prints, after a bench binary's runs, our figure beside its yardstick from the same run:
//   "<path>: ours X ms, yardstick Y ms, ratio Z"
// The machines are shared and noisy, so only such ratios compare between runs.
//
// A bench that wants the lines defines its main with CORVANE_BENCHMARK_MAIN_WITH_RATIOS in
// place of linking Google Benchmark's (an object's main wins over the static library's).
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::bench {

struct Ratio {
  std::string path;       // what the line is about, e.g. "steam app cache"
  std::string ours;       // benchmark function name, e.g. "BM_ReadAppinfoFile64MiB"
  std::string yardstick;  // benchmark function name; empty to compare with goal_ms alone
  double goal_ms = 0;     // printed when set; the ratio is against it when there is no yardstick
  // Counters printed after the ratio: {counter name, label, unit, benchmark}; the benchmark is
  // ours unless named.
  struct Counter {
    std::string name;
    std::string label;
    std::string unit;
    std::string from = {};
  };
  std::vector<Counter> counters = {};
};

// Keeps every benchmark's run (the median when repeated) while the console shows them.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, counters in one line per run: as the library's own main shows them.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        auto [it, fresh] = runs_.try_emplace(run.run_name.function_name, run);
        if (!fresh && (median || !is_median(it->second))) it->second = run;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time per iteration in milliseconds, or a negative number when it did not run.
  double real_ms(const std::string& name) const {
    auto it = runs_.find(name);
    if (it == runs_.end()) return -1;
    return it->second.GetAdjustedRealTime() * 1e3 /
           benchmark::GetTimeUnitMultiplier(it->second.time_unit);
  }

  const Run* run(const std::string& name) const {
    auto it = runs_.find(name);
    return it == runs_.end() ? nullptr : &it->second;
  }

  void print(const Ratio& r) const {
    const double ours = real_ms(r.ours);
    if (ours < 0) return;
    std::string line = r.path + ": ours " + ms(ours);
    double against = r.goal_ms;
    if (!r.yardstick.empty()) {
      const double yard = real_ms(r.yardstick);
      if (yard <= 0) return;
      line += ", yardstick " + ms(yard);
      against = yard;
    }
    if (r.goal_ms > 0) line += ", goal " + ms(r.goal_ms);
    if (against > 0) line += ", ratio " + fixed(ours / against, 2);
    for (const auto& c : r.counters) {
      const Run* from = run(c.from.empty() ? r.ours : c.from);
      if (!from) continue;
      auto it = from->counters.find(c.name);
      if (it == from->counters.end()) continue;
      line +=
          ", " + c.label + " " + fixed(it->second.value, 1) + (c.unit.empty() ? "" : " " + c.unit);
    }
    GetOutputStream() << line << '\n' << std::flush;
  }

 private:
  static bool is_median(const Run& r) {
    return r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
  }
  static std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
  }
  static std::string ms(double v) { return fixed(v, v < 10 ? 3 : 1) + " ms"; }

  std::map<std::string, Run> runs_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Ratio& r : ratios) reporter.print(r);
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvane::bench

#define CORVANE_BENCHMARK_MAIN_WITH_RATIOS(...)                          \
  int main(int argc, char** argv) {                                      \
    return ::corvane::bench::run_with_ratios(argc, argv, {__VA_ARGS__}); \
  }
