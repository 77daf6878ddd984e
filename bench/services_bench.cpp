// The tracking hub's steady costs: one supervision step (tick and save) with 500 processes on
// the machine and one running session, and what a hub that supervises nothing does in a minute.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "native-core/auth/io.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/services/native_services.hpp"
#include "native-core/storage/local_store.hpp"
#include "platform/desktop/process_table.hpp"
#include "platform/runtime/common_clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/manual_clock.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = corvane::runtime;
namespace services = corvane::services;
using namespace std::chrono_literals;
using corvane::session_core::ProcessIdentity;

constexpr std::uint32_t kFirstPid = 1000;
constexpr std::uint32_t kProcesses = 500;

// A proc file system with 500 processes, "game-<pid>" each.
void fake_proc(const fs::path& root) {
  fs::create_directories(root);
  // btime is the boot time in seconds since the epoch. Process start times in the per-process stat
  // files count from it.
  std::ofstream(root / "stat") << "cpu 1 2 3 4\nbtime 1700000000\n";
  for (std::uint32_t pid = kFirstPid; pid < kFirstPid + kProcesses; ++pid) {
    fs::create_directories(root / std::to_string(pid));
    // The fields follow the layout of the Linux stat file. The 22nd, pid * 10, is the start time
    // in clock ticks after boot, so pid 1000 starts at tick 10000 and no two processes share a
    // start time.
    std::ofstream(root / std::to_string(pid) / "stat")
        << pid << " (game-" << pid << ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << pid * 10
        << " 0 0\n";
  }
}

// range(0) recognised games, the first of them tracked.
void BM_TrackingTick(benchmark::State& state) {
  corvane::test::TempDir dir;
  fake_proc(dir / "proc");
  auto table = *corvane::desktop::ProcTable::open(dir / "proc");
  auto clock = std::make_shared<corvane::common::ManualClock>(1'800'000'000'000);
  services::Companion::Parts parts;
  parts.probes.clock = clock;
  // A pid that the table does not know becomes an empty optional. The lambda holds its own copy of
  // the table handle, so it still works after parts has been moved into the companion.
  parts.probes.process = [table](std::uint32_t pid) -> std::optional<ProcessIdentity> {
    auto info = table->process(pid);
    if (!info) return std::nullopt;
    return corvane::application_metadata::process_identity(*info);
  };
  // The foreground process is also the first recognised game below, which gives the first tick a
  // game to track.
  parts.probes.foreground_pid = [] { return std::optional<std::uint32_t>(kFirstPid); };
  parts.store = corvane::local_store::LocalStore::open(dir / "data", clock->wall_ms());
  auto c = services::Companion::create(std::move(parts));
  for (std::uint32_t i = 0; i < state.range(0); ++i) {
    // The optional is dereferenced unchecked, which holds because fake_proc wrote every pid asked
    // for: with 500 games the range is 1000 to 1499. An argument above kProcesses would break
    // this.
    c.automatic.recognised.push_back(*c.probes.process(kFirstPid + i));
  }
  // The first tick runs untimed and has to open the session, so that the loop measures steady
  // supervision and not a session start.
  c.tick();
  if (!c.running()) state.SkipWithError("nothing tracked");
  for (auto _ : state) {
    // Time moves only by this call, so each tick sees two more seconds of play, however fast the
    // loop runs.
    clock->advance(2s);
    c.tick();
    c.persist();
  }
  // A session that ended during the loop would have made the later iterations measure idle ticks,
  // so the result is rejected.
  if (!c.running()) state.SkipWithError("the session ended");
}
// Both cases have 500 processes on the machine; only the number of recognised games changes, from
// 1 to 500.
BENCHMARK(BM_TrackingTick)->Arg(1)->Arg(kProcesses)->Unit(benchmark::kMicrosecond);

// Succeeds with a discovery that holds nothing, published and returned under the same account
// scope. If the account gives no scope, its error is passed on and nothing is published.
rt::Task<corvane::classification::ScanResult> empty_pass(
    corvane::classification::ClassificationHandle handle, corvane::auth::AuthHandle account,
    std::uint8_t) {
  auto scope = account.classification_scope();
  if (!scope) co_return std::unexpected(scope.error());
  corvane::classification::Discovery nothing;
  (void)handle.publish(nothing, *scope);
  co_return std::pair(nothing, *scope);
}

rt::Task<void> no_work(corvane::classification::ClassificationHandle) {
  co_return;
}

rt::Task<void> no_catalog(fs::path, bool) {
  co_return;
}

// A started hub with no game running, on virtual time: each iteration is one minute of it.
// Recognition passes are empty, so this is the hub's own overhead.
void BM_IdleMinute(benchmark::State& state) {
  corvane::test::TempDir dir;
  // Without automatic advance, virtual time waits for the explicit advance calls in the loop.
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  services::Wiring w;
  w.auth = [](rt::Runtime& r) {
    return corvane::auth::AuthHandle::with_io(
        r, std::make_shared<corvane::auth::NativeIo>(false, 0), nullptr, {});
  };
  w.clock = rt::common_clock(runtime);
  auto sources = std::make_shared<corvane::application_metadata::Sources>();
  // No fake proc tree is built in this benchmark; the hub gets the table that system_process_table
  // supplies.
  sources->process_table = corvane::desktop::system_process_table;
  w.sources = sources;
  w.home = dir / "home";
  w.scan = empty_pass;
  w.refresh_libraries = no_work;
  w.correct = [](auto...) -> rt::Task<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>();
  };
  w.catalog = no_catalog;
  // Hands the hub an error in place of a foreground listener.
  w.foreground = [] {
    return std::expected<std::unique_ptr<corvane::desktop::ForegroundListener>, std::string>(
        std::unexpected(std::string("none")));
  };
  w.telemetry = false;
  auto hub = services::NativeServices::start(dir / "data", runtime, {}, std::move(w));
  if (!hub) {
    state.SkipWithError(hub.error().c_str());
    return;
  }
  // Lets the start-up work finish before the tick count is read, so that ticks made while starting
  // are not counted as idle ones.
  runtime.settle();
  const std::uint64_t before = hub->tick_count();
  std::int64_t minutes = 0;
  for (auto _ : state) {
    runtime.advance(60s);
    ++minutes;
  }
  // An average over all iterations: 120 ticks gained over 2 iterations would be reported as 60.
  state.counters["ticks_per_minute"] =
      static_cast<double>(hub->tick_count() - before) / static_cast<double>(minutes);
  // The hub stops first, while the runtime it was started on can still run its tasks.
  hub->shutdown();
  runtime.shutdown(5s);
}
// Counts the CPU time of the whole process, so work done on other threads is included.
BENCHMARK(BM_IdleMinute)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
