/*
 * Checks how a process name becomes the title shown for it, from plain string cleaning up to whole
 * lookups. The first tests feed strings to the naming helpers; the middle ones start real child
 * processes and expect titles from a bundle or from the Steam index. The last ones replace the
 * process table with a scripted one, whose walk counter shows when lookup reads every process
 * again and when it answers from what it has kept. That kept knowledge outlives a single test, so
 * tests sharing a process must not reuse each other's names.
 */
#include "native-core/recognition/metadata/app_presentation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "native-core/recognition/metadata/desktop_entries.hpp"
#include "native-core/recognition/metadata/signer.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/after_exit.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_fakes.hpp"
#include "tests/support/own_process.hpp"
#include "tests/support/recognition_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::app_presentation {
namespace {

TEST(DisplayNames, CleanStemTidy) {
  EXPECT_EQ(clean("Example™ Game®"), "Example Game");
  // The publisher is dropped only where a colon sets it apart: "Studio: Quest" becomes "Quest",
  // while "Studio Game" on the next line stays whole.
  EXPECT_EQ(display_name("Studio: Quest", "Studio", "x"), "Quest");
  EXPECT_EQ(display_name("Studio Game", "Studio", "x"), "Studio Game");
  // "game CLIENT" gives no usable title, so the executable's stem is spaced out instead.
  EXPECT_EQ(display_name("game CLIENT", std::nullopt, "SuperMeatBoy.exe"), "Super Meat Boy");
  EXPECT_EQ(executable_stem("MyGame-Win64-Shipping.exe"), "MyGame");
  // Stripping must not leave an empty stem: "-Shipping" loses only its dash, and "__" comes back
  // unchanged.
  EXPECT_EQ(executable_stem("-Shipping"), "Shipping");
  EXPECT_EQ(executable_stem("__"), "__");
  // With the publisher "Nova Studios", cutting "Client" would leave just the publisher's first
  // word, so it is kept and spaced. With no publisher it is cut, leaving "Nova".
  EXPECT_EQ(tidy("NovaClient", "Nova Studios"), "Nova Client");
  EXPECT_EQ(tidy("NovaClient", std::nullopt), "Nova");
  // Cutting here would leave only "AB", and the name is expected back untouched.
  EXPECT_EQ(tidy("ABClient", std::nullopt), "ABClient");
  // The two-word name stays joined, while "XMLParserTool" below is split into three, its run of
  // capitals kept as one word.
  EXPECT_EQ(tidy("RocketLeague", std::nullopt), "RocketLeague");
  EXPECT_EQ(tidy("XMLParserTool", std::nullopt), "XML Parser Tool");
  EXPECT_EQ(fallback("SuperMeatBoy"),
            (Presentation{"SuperMeatBoy", "Super Meat Boy", false, false}));
}

TEST(DisplayNames, LookupKeepsValidNamesInOrder) {
  application_metadata::Sources none;
  // With a table that fails to open, no name can be matched to a process, so each accepted name
  // must come back as a fallback, not as an error.
  none.process_table = [] {
    return std::expected<std::shared_ptr<desktop::ProcessTable>, std::string>(
        std::unexpected(std::string("no table")));
  };
  // The 261-character name and the one with a slash are refused. RocketLeague and Game0 to Game69
  // make 71 accepted names, of which the first 64 are kept, so the last one out is Game62.
  std::vector<std::string> names{std::string(261, 'a'), "a/b", "RocketLeague"};
  for (int i = 0; i < 70; ++i) names.push_back("Game" + std::to_string(i));
  auto out = lookup(none, names);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out[0].name, "RocketLeague");
  EXPECT_FALSE(out[0].resolved);
  EXPECT_EQ(out[63].name, "Game62");
}

TEST(DisplayNames, ARunningApplicationIsTitledFromItsOwnMetadata) {
  test::TempDir dir;
  auto sources = std::make_shared<application_metadata::Sources>();
  sources->process_table = desktop::system_process_table;
  sources->workspace = std::make_shared<test::FakeWorkspace>();
  sources->signer = std::make_shared<application_metadata::SignerCache>(
      std::make_shared<test::CountingSignatureReader>());
  // Nothing here creates the "applications" folder and the search path is empty, so a title can
  // come only from the bundle's Info.plist.
  sources->desktop_entries = std::make_shared<application_metadata::DesktopEntries>(
      std::vector<std::filesystem::path>{dir / "applications"}, "");
  auto exe = test::make_bundle(dir / "apps", "NebulaRacer", "org.example.NebulaRacer",
                               "public.app-category.games");
  test::ChildProcess running({exe.string(), "30"});
  running.wait_until_started();
  const auto pid = static_cast<std::uint32_t>(running.pid());
  // The pid alone does not identify a process, so its real start time is read from the system's
  // table to be passed along with it.
  const auto start = (*desktop::ProcTable::open())->process(pid)->start_time_ms;

  EXPECT_EQ(title_for_process(*sources, pid, "NebulaRacer", start),
            (Titled{"NebulaRacer", session_core::TitleSource::Metadata}));
  // Another process now under that pid, or another name, is not titled.
  EXPECT_FALSE(title_for_process(*sources, pid, "NebulaRacer", start + 1));
  EXPECT_FALSE(title_for_process(*sources, pid, "Other", start));

  runtime::Runtime runtime;
  auto shown = runtime.block_on(get_app_presentations(sources, {"NebulaRacer", "SuperMeatBoy"}));
  ASSERT_TRUE(shown) << shown.error();
  // Answers keep the order asked for, and a name without a running process gets a fallback beside
  // the resolved one.
  EXPECT_EQ(*shown, (std::vector<Presentation>{{"NebulaRacer", "NebulaRacer", true, true},
                                               fallback("SuperMeatBoy")}));
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(DisplayNames, ASteamGameIsTitledBySteam) {
  test::TempDir dir;
  auto exe = test::make_steam_game(dir / "home", 4242, "Star Quarry", "StarQuarry", "starquarry");
  // The index gets a clock that stands still, so no time passes for it during the test; it is
  // filled by the explicit refresh below.
  launcher_libraries::Libraries libraries(dir / "home",
                                          [] { return std::chrono::steady_clock::time_point{}; });
  libraries.refresh();
  auto sources = std::make_shared<application_metadata::Sources>();
  // Only the process table is set. With desktop_entries null, metadata() has nothing to offer for
  // an executable outside a bundle.
  sources->process_table = desktop::system_process_table;
  test::ChildProcess running({exe.string(), "30"});
  running.wait_until_started();
  const auto pid = static_cast<std::uint32_t>(running.pid());
  const auto start = (*desktop::ProcTable::open())->process(pid)->start_time_ms;

  // Without the launcher index the game has no metadata of its own to be titled from.
  EXPECT_FALSE(title_for_process(*sources, pid, "starquarry", start));
  EXPECT_EQ(title_for_process(*sources, pid, "starquarry", start, &libraries),
            (Titled{"Star Quarry", session_core::TitleSource::Steam}));
  EXPECT_EQ(lookup(*sources, {"starquarry"}, &libraries),
            (std::vector<Presentation>{{"starquarry", "Star Quarry", true, true}}));
}

// A process table the test writes, counting the times every process is read.
class ScriptedTable final : public desktop::ProcessTable {
 public:
  // Tests edit this list by position between lookups, so the readers below sort copies and leave
  // its order alone.
  std::vector<desktop::ProcessInfo> running;
  // Raised by processes() alone; process() and pids() can be called without moving it, which lets
  // a test tell a full read from a cheap check.
  int walks = 0;

  std::vector<desktop::ProcessInfo> processes() override {
    ++walks;
    auto out = running;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
  }
  std::optional<desktop::ProcessInfo> process(std::uint32_t pid) override {
    for (const auto& p : running) {
      if (p.pid == pid) return p;
    }
    return std::nullopt;
  }
  std::vector<std::uint32_t> pids() override {
    std::vector<std::uint32_t> out;
    for (const auto& p : running) out.push_back(p.pid);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Sources that read the processes of `table`, with no desktop entries (in `dir`) and no signer.
std::shared_ptr<application_metadata::Sources> scripted_sources(
    const std::shared_ptr<ScriptedTable>& table, const std::filesystem::path& dir) {
  auto sources = std::make_shared<application_metadata::Sources>();
  // Each call hands out the same table, so its walk count adds up over several lookups.
  sources->process_table = [table] {
    return std::expected<std::shared_ptr<desktop::ProcessTable>, std::string>(table);
  };
  sources->workspace = std::make_shared<test::FakeWorkspace>();
  sources->signer = std::make_shared<application_metadata::SignerCache>(
      std::make_shared<test::CountingSignatureReader>());
  sources->desktop_entries = std::make_shared<application_metadata::DesktopEntries>(
      std::vector<std::filesystem::path>{dir / "applications"}, "");
  return sources;
}

TEST(DisplayNames, AFallenBackNameIsReadAgainOnlyWhenItsProcessChanges) {
  // What lookup learns of a name is kept for the process's life, a repeat of this test included:
  // the names are this run's own.
  static int runs = 0;
  const std::string run = std::to_string(++runs);
  const std::string harbor = "HarborLights" + run;
  const std::string quiet = "QuietFields" + run;
  test::TempDir dir;
  auto table = std::make_shared<ScriptedTable>();
  const auto sources = scripted_sources(table, dir.path());
  const auto titled =
      test::make_bundle(dir / "apps", harbor, "org.example." + harbor, "public.app-category.games");
  const std::filesystem::path bare = dir / "bare";
  // The harbor process runs from a path outside the bundle made above, and no process is named
  // quiet, so both names fall back for different reasons.
  table->running = {{10, harbor, 1000, bare / harbor}, {11, "sh", 1000, "/bin/sh"}};
  const std::vector<std::string> both{harbor, quiet};
  const std::vector<Presentation> fell{fallback(harbor), fallback(quiet)};

  EXPECT_EQ(lookup(*sources, both), fell);
  EXPECT_EQ(table->walks, 1);
  // A new pid with an unrelated name must not cause another full read.
  table->running.push_back({12, "bash", 2000, "/bin/bash"});
  EXPECT_EQ(lookup(*sources, both), fell);
  EXPECT_EQ(table->walks, 1) << "nothing either name belongs to has changed";

  // The name's process ended and the name started again, now with metadata.
  table->running[0] = {13, harbor, 3000, titled};
  EXPECT_EQ(lookup(*sources, {harbor}), (std::vector<Presentation>{{harbor, harbor, true, true}}));
  EXPECT_EQ(table->walks, 2);

  // A process now carries the name that none had; then its pid is another start's.
  table->running.push_back({14, quiet, 4000, bare / quiet});
  // The first lookup sees the new process and walks a third time; it still has no metadata, so the
  // second is answered from what was kept.
  EXPECT_EQ(lookup(*sources, {quiet}), std::vector<Presentation>{fell[1]});
  EXPECT_EQ(lookup(*sources, {quiet}), std::vector<Presentation>{fell[1]});
  EXPECT_EQ(table->walks, 3);
  // Pid 14 stays but its start time moves from 4000 to 5000, which makes it another process and
  // forces a fourth walk.
  table->running.back().start_time_ms = 5000;
  EXPECT_EQ(lookup(*sources, {quiet}), std::vector<Presentation>{fell[1]});
  EXPECT_EQ(table->walks, 4);
}

// Being at namespace scope, it is constructed before the tests run, so function statics first
// built during a test are destroyed ahead of it.
test::AfterExit g_after_exit;

// What lookup learnt stays to the process's end: a recognition job that the quit left running,
// which goes on while exit() runs the clean-up, still finds the titles it found before.
TEST(DisplayNames, AJobLeftRunningAtTheExitStillFindsWhatWasLearnt) {
  if (test::ran_in_own_process(test::kFreedMemoryOverwritten)) return;
  test::TempDir dir;
  auto table = std::make_shared<ScriptedTable>();
  const auto sources = scripted_sources(table, dir.path());
  const auto titled = test::make_bundle(dir / "apps", "HarborLights", "org.example.HarborLights",
                                        "public.app-category.games");
  table->running = {{10, "HarborLights", 1000, titled},
                    {11, "QuietFields", 1000, dir / "bare" / "QuietFields"}};
  const std::vector<std::string> names{"HarborLights", "QuietFields"};
  const std::vector<Presentation> learnt{{"HarborLights", "HarborLights", true, true},
                                         fallback("QuietFields")};
  // ASSERT leaves the test body on failure, so the exit hook is set only once the expected answers
  // have been learnt.
  ASSERT_EQ(lookup(*sources, names), learnt);
  // Everything is captured by value because the test's locals are gone when this runs; sources in
  // turn keeps the scripted table alive.
  g_after_exit.run = [sources, names, learnt] {
    // An expectation would come too late at this point, so the exit status carries the failure.
    // _Exit stops at once, whereas calling exit() again during exit is undefined.
    if (lookup(*sources, names) != learnt) std::_Exit(3);
  };
}

}  // namespace
}  // namespace corvane::app_presentation
