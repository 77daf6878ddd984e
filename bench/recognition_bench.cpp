// Full recognition passes over 500 processes (a synthetic process table of fixture bundles,
// desktop entries and plain executables), each after the one before or each as a handle's first,
// and passes over this machine's real /proc. Signed out, so no request leaves the machine. Peak
// memory is reported as the `max_rss_kib` counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>

#include "native-core/auth/browser_sign_in.hpp"
#include "native-core/auth/io.hpp"
#include "native-core/auth/service.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/recognition/pass/classification.hpp"
#include "native-core/recognition/metadata/desktop_entries.hpp"
#include "native-core/recognition/metadata/signer.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/desktop_fakes.hpp"
#include "tests/support/recognition_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/fake_browser.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = corvane::runtime;
namespace cls = corvane::classification;
namespace meta = corvane::application_metadata;
using namespace std::chrono_literals;

// Lays out a fake /proc with 500 processes and the programs they run, then times recognition
// passes over it or over the machine's own processes. synthetic() writes the files and returns the
// sources that read them; run_passes() drives the passes on a runtime and reports the counters.
// The temporary directory belongs to the benchmark function and has to outlive the passes, because
// the sources and the recognition database use paths inside it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// 100 bundles run twice each, 100 programs with desktop entries, 200 plain programs.
std::shared_ptr<const meta::Sources> synthetic(const corvane::test::TempDir& dir,
                                               std::shared_ptr<corvane::test::FakeWorkspace> ws) {
  fs::path proc = dir / "proc";
  write(proc / "stat", "btime 1700000000\n");
  std::vector<std::uint32_t> regular;
  // What follows the name in /proc/PID/stat, the same for every process: sleeping, parent 1, and
  // 12345 in field 22, the start time in clock ticks after the boot time written above.
  std::string fields = " S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12345 1000 10\n";
  fs::path program = dir / "program";
  write(program, std::string(4096, 'x'));
  for (std::uint32_t pid = 100; pid < 600; ++pid) {
    std::uint32_t n = pid - 100;
    fs::path exe;
    if (n < 200) {
      std::string name = "Game" + std::to_string(n / 2);
      exe = dir / "apps" / (name + ".app") / "Contents/MacOS" / name;
      // Numbers 0 and 1 both run Game0, so the bundle is made at the even number only and is
      // already there for the odd one.
      if (n % 2 == 0) {
        corvane::test::make_bundle(dir / "apps", name, "org.example.game" + std::to_string(n / 2),
                                   "public.app-category.games", program);
      }
      regular.push_back(pid);
    } else if (n < 300) {
      exe = dir / "bin" / ("tool" + std::to_string(n));
      corvane::test::make_desktop_entry(dir / "applications",
                                        "org.example.tool" + std::to_string(n),
                                        "Tool " + std::to_string(n), exe, n % 3 == 0, program);
    } else {
      exe = dir / "plain" / ("daemon" + std::to_string(n));
      fs::create_directories(exe.parent_path());
      fs::copy_file(program, exe);
    }
    // Linux cuts a process name to 15 characters in this file, and so does this line.
    write(proc / std::to_string(pid) / "stat",
          std::to_string(pid) + " (" + exe.filename().string().substr(0, 15) + ")" + fields);
    fs::create_symlink(exe, proc / std::to_string(pid) / "exe");
  }
  // The workspace is told of the 200 bundle processes only, not of the tools and daemons.
  ws->set(100, regular);
  auto s = std::make_shared<meta::Sources>();
  // Opens the table anew at each call. The path is captured by value because the function outlives
  // this one's locals.
  s->process_table =
      [proc]() -> std::expected<std::shared_ptr<corvane::desktop::ProcessTable>, std::string> {
    auto t = corvane::desktop::ProcTable::open(proc);
    if (!t) return std::unexpected(t.error());
    return std::shared_ptr<corvane::desktop::ProcessTable>(*t);
  };
  s->workspace = ws;
  s->signer = std::make_shared<meta::SignerCache>(corvane::desktop::system_signature_reader());
  s->desktop_entries =
      std::make_shared<meta::DesktopEntries>(std::vector<fs::path>{dir / "applications"}, "");
  s->own_pid = corvane::desktop::own_pid();
  return s;
}

// Passes over one handle, which remembers what it read (`fresh`: a new handle for every pass, so
// that each pass reads everything).
void run_passes(benchmark::State& state, std::shared_ptr<const meta::Sources> sources,
                const fs::path& dir, bool fresh = false) {
  // Declared outside the inner block, so that the handle, the sign-in and their helpers are
  // destroyed before the runtime they work with is shut down.
  rt::Runtime runtime;
  {
    auto io = std::make_shared<corvane::auth::NativeIo>(false, 0);
    auto auth = corvane::auth::AuthHandle::with_io(
        runtime, io, std::make_shared<corvane::auth::browser::FakeBrowserSession>(),
        corvane::auth::AuthOptions{});
    cls::ClassificationHandle::Options options;
    options.sources = sources;
    options.home = dir / "home";
    auto handle = cls::ClassificationHandle::create(dir / "recognition.sqlite", options);
    std::size_t apps = 0;
    for (auto _ : state) {
      // Creating the new handle and dropping the old one stay outside the timing. Without `fresh`,
      // the first pass does the reading that later passes can build on.
      if (fresh) {
        state.PauseTiming();
        handle = cls::ClassificationHandle::create(dir / "recognition.sqlite", options);
        state.ResumeTiming();
      }
      // Blocks until the pass has finished, so the real time covers its work on other threads too.
      auto result = runtime.block_on(cls::scan_kind(handle, auth.clone(), cls::kFullPass));
      if (!result) state.SkipWithError(result.error().c_str());
      apps = result ? result->first.apps.size() : 0;
    }
    state.counters["applications"] = static_cast<double>(apps);
    auth.shutdown();
  }
  runtime.shutdown(5s);
  rusage usage{};
  // On Linux ru_maxrss is in KiB and is the peak of the whole process since it started, so a
  // benchmark run later in the same binary never shows less than an earlier one.
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_FullPassSynthetic500(benchmark::State& state) {
  corvane::test::TempDir dir;
  auto ws = std::make_shared<corvane::test::FakeWorkspace>();
  run_passes(state, synthetic(dir, ws), dir.path());
}
// CPU time is taken for the whole process, since counting the calling thread alone would miss work
// done on the runtime's threads.
BENCHMARK(BM_FullPassSynthetic500)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FirstPassSynthetic500(benchmark::State& state) {
  corvane::test::TempDir dir;
  auto ws = std::make_shared<corvane::test::FakeWorkspace>();
  run_passes(state, synthetic(dir, ws), dir.path(), true);
}
BENCHMARK(BM_FirstPassSynthetic500)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FullPassRealProc(benchmark::State& state) {
  corvane::test::TempDir dir;
  // Here the temporary directory holds only the recognition database and the home path; the
  // processes are the machine's, so the result varies with what is running.
  run_passes(state, meta::Sources::system(), dir.path());
}
BENCHMARK(BM_FullPassRealProc)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
