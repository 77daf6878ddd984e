/*
 * Runs the candidate pass against real child processes started from bundles, desktop entries and a
 * Wine prefix laid out in a temporary directory. Machine supplies the sources: the system's
 * process table with a fake workspace and a counting signature reader. The memory tests narrow
 * that table to known pids and compare read counts from one pass to the next, so their steps
 * depend on their order. Children are waited for before a pass, since it reads what they are
 * running at that moment. The revalidation test needs no processes and works on candidates built
 * by hand.
 */
#include "native-core/recognition/pass/running_applications.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "native-core/recognition/catalog/catalog.hpp"
#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "native-core/recognition/metadata/app_presentation.hpp"
#include "native-core/recognition/metadata/desktop_entries.hpp"
#include "native-core/recognition/metadata/info_plist.hpp"
#include "native-core/recognition/metadata/signer.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_fakes.hpp"
#include "tests/support/exec_argument.hpp"
#include "tests/support/recognition_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace corvane::running_applications {
namespace {

namespace fs = std::filesystem;
using namespace application_metadata;
using launcher_libraries::Evidence;

// The constructor body runs after all members are initialised, so it can use the directory and the
// fakes declared below it. The finished sources are const; a test that needs another process table
// or a catalogue copies them and changes the copy.
struct Machine {
  Machine() {
    auto s = std::make_shared<Sources>();
    s->process_table = desktop::system_process_table;
    s->workspace = workspace;
    s->signer = std::make_shared<SignerCache>(signatures);
    s->desktop_entries =
        std::make_shared<DesktopEntries>(std::vector<fs::path>{dir / "applications"}, "");
    // Keeps the test program itself out of the candidates.
    s->own_pid = desktop::own_pid();
    sources = s;
  }
  // Declared first because libraries is built from it, and so that the directory is destroyed
  // after everything that uses it.
  test::TempDir dir;
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  std::shared_ptr<test::CountingSignatureReader> signatures =
      std::make_shared<test::CountingSignatureReader>();
  std::shared_ptr<const Sources> sources;
  launcher_libraries::Libraries libraries{dir / "home",
                                          [] { return std::chrono::steady_clock::now(); }};
};

// Each call is a full pass without a memory, so it sees the state of the moment. The table also
// lists the machine's other processes, hence the search by pid.
std::optional<Candidate> candidate_of(Machine& m, pid_t pid) {
  for (auto& c : candidates(*m.sources, m.libraries)) {
    if (c.process.pid == static_cast<std::uint32_t>(pid)) return c;
  }
  return std::nullopt;
}

TEST(Candidates, ABundledGameIsACandidateAndACopyOutsideItIsNot) {
  Machine m;
  auto exe = test::make_bundle(m.dir / "apps", "Nebula", "org.example.Nebula",
                               "public.app-category.games");
  // The copy has the same bytes as the bundled program, so any difference in the results comes
  // from where the file lies.
  fs::copy_file(exe, m.dir / "Nebula");
  test::ChildProcess inside({exe.string(), "30"});
  test::ChildProcess outside({(m.dir / "Nebula").string(), "30"});
  inside.wait_until_started();
  outside.wait_until_started();
  // Just the bundled process is listed as regular, which is what the regular_application check
  // below relies on.
  m.workspace->set(std::nullopt, {static_cast<std::uint32_t>(inside.pid())});

  auto c = candidate_of(m, inside.pid());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metadata.bundle_id, "org.example.Nebula");
  EXPECT_EQ(c->metadata.product, "Nebula");
  EXPECT_EQ(c->metadata.app_version, "1.2");
  EXPECT_EQ(c->metadata.platform, "macos");
  EXPECT_TRUE(c->metadata.games_category);
  EXPECT_TRUE(c->metadata.regular_application);
  // The record reached through the process and the one reached through the file path must give one
  // key, or the same application would be known under two.
  EXPECT_EQ(c->metadata.identity(), metadata(*m.sources, exe)->identity());
  EXPECT_FALSE(candidate_of(m, outside.pid()));
  EXPECT_FALSE(metadata(*m.sources, m.dir / "Nebula"));

  // One identity for one process everywhere.
  auto table = desktop::ProcTable::open().value();
  EXPECT_EQ(c->process,
            process_identity(*table->process(static_cast<std::uint32_t>(inside.pid()))));
  EXPECT_EQ(observe(*m.sources, c->process, nullptr), metadata(*m.sources, exe));
  // Same pid, but a start time one millisecond later: observe must take it for another process and
  // return nothing.
  auto reused = c->process;
  reused.start_time += 1;
  EXPECT_FALSE(observe(*m.sources, reused, nullptr));
  // The frontmost pid counts as a regular application.
  m.workspace->set(std::nullopt, {});
  // With the regular list now empty, the full pass reports false while the pass for a single pid
  // still reports true for the same process.
  EXPECT_FALSE(candidate_of(m, inside.pid())->metadata.regular_application);
  EXPECT_TRUE(candidate_for_pid(*m.sources, static_cast<std::uint32_t>(inside.pid()), m.libraries)
                  ->metadata.regular_application);
}

// The program lies in no bundle, so its identity has to come from the desktop entry, whose id
// becomes the bundle id.
TEST(Candidates, AGameStartedThroughItsDesktopEntry) {
  Machine m;
  test::make_desktop_entry(m.dir / "applications", "org.example.StarGame", "Star Game",
                           m.dir / "bin" / "stargame", true);
  test::make_desktop_entry(m.dir / "applications", "ab", "Tool", m.dir / "bin" / "tool", false);
  test::ChildProcess game({(m.dir / "bin" / "stargame").string(), "30"});
  test::ChildProcess tool({(m.dir / "bin" / "tool").string(), "30"});
  game.wait_until_started();
  tool.wait_until_started();

  auto c = candidate_of(m, game.pid());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metadata.platform, "linux");
  EXPECT_EQ(c->metadata.product, "Star Game");
  EXPECT_EQ(c->metadata.bundle_id, "org.example.StarGame");
  EXPECT_EQ(c->metadata.executable, "stargame");
  EXPECT_TRUE(c->metadata.games_category);
  EXPECT_NE(c->metadata.to_json().find(R"("platform":"linux")"), std::string::npos);
  // A two-letter id is no bundle id: metadata keyed by its file, but no candidate.
  auto tool_metadata = metadata(*m.sources, m.dir / "bin" / "tool");
  ASSERT_TRUE(tool_metadata);
  EXPECT_FALSE(tool_metadata->bundle_id);
  EXPECT_TRUE(tool_metadata->local_file_identity);
  // The tool has a file identity but no launch match, and decide() asks for both when there is no
  // bundle id.
  EXPECT_FALSE(candidate_of(m, tool.pid()));
}

// Like candidate_of, but with the sources passed in, for a test that replaces them.
std::optional<Candidate> candidate_in(const Sources& sources,
                                      launcher_libraries::Libraries& libraries, pid_t pid) {
  for (auto& c : candidates(sources, libraries)) {
    if (c.process.pid == static_cast<std::uint32_t>(pid)) return c;
  }
  return std::nullopt;
}

// Puts a copy of the idle child at any path, so a process can run under the name of an interpreter
// or a loader, with arguments of the test's choosing, while neither has to be installed.
void copy_idle(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(CORVANE_IDLE_CHILD, to, fs::copy_options::overwrite_existing);
}

// All three processes run the same executable and differ in their arguments alone. Going by the
// executable's path would give each of them the game's name.
TEST(Candidates, AScriptsEntryNamesTheScriptNotEveryProcessOfItsInterpreter) {
  Machine m;
  const fs::path python = m.dir / "bin/python3";
  copy_idle(python);
  fs::create_directories(m.dir / "game");
  std::ofstream(m.dir / "game/run.py") << "print()";
  std::ofstream(m.dir / "other.py") << "print()";
  fs::create_directories(m.dir / "applications");
  std::ofstream(m.dir / "applications/org.example.Quarry.desktop")
      << "[Desktop Entry]\nType=Application\nName=Star Quarry\nExec="
      << test::exec_argument(python.string()) << " "
      << test::exec_argument((m.dir / "game/run.py").string()) << "\nCategories=Game;\n";

  test::ChildProcess other({python.string(), (m.dir / "other.py").string()});
  test::ChildProcess bare({python.string()});
  test::ChildProcess game({python.string(), (m.dir / "game/run.py").string()});
  for (const auto* child : {&other, &bare, &game}) child->wait_until_started();

  EXPECT_FALSE(candidate_of(m, other.pid()));
  EXPECT_FALSE(candidate_of(m, bare.pid()));
  // A path without a command line cannot tell which script is run, so the interpreter's file must
  // yield no metadata.
  EXPECT_FALSE(metadata(*m.sources, python));
  auto c = candidate_of(m, game.pid());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metadata.product, "Star Quarry");
  EXPECT_EQ(c->metadata.bundle_id, "org.example.Quarry");
  // The script's file name, not python3, stands as the executable.
  EXPECT_EQ(c->metadata.executable, "run.py");
  EXPECT_TRUE(c->metadata.games_category);
}

// This machine's process table narrowed to some processes, counting the command lines and
// environment variables read from it.
class CountingTable final : public desktop::ProcessTable {
 public:
  // The counts are shared from outside because a test may make a new table for each pass, and they
  // have to add up across those tables.
  CountingTable(std::set<std::uint32_t> pids, std::shared_ptr<std::map<std::uint32_t, int>> reads)
      : inner_(*desktop::system_process_table()),
        pids_(std::move(pids)),
        reads_(std::move(reads)) {}
  // Goes through process(), so the pid filter and the shifted start times apply to full passes as
  // well; a pid that has ended is left out.
  std::vector<desktop::ProcessInfo> processes() override {
    std::vector<desktop::ProcessInfo> out;
    for (auto pid : pids_) {
      if (auto p = process(pid)) out.push_back(std::move(*p));
    }
    return out;
  }
  std::optional<desktop::ProcessInfo> process(std::uint32_t pid) override {
    // A pid outside the set looks like one that is not running.
    if (!pids_.contains(pid)) return std::nullopt;
    auto p = inner_->process(pid);
    // A later start time stands for another process that was given the same pid.
    if (p && later.contains(pid)) p->start_time_ms += later.at(pid);
    return p;
  }
  std::optional<std::vector<std::string>> arguments(std::uint32_t pid) override {
    // Listing a process is not counted, since each pass does that. Arguments and environment
    // variables are counted because a remembered process should not need them again.
    ++(*reads_)[pid];
    return inner_->arguments(pid);
  }
  std::optional<std::string> environment_value(std::uint32_t pid, std::string_view name) override {
    ++(*reads_)[pid];
    return inner_->environment_value(pid, name);
  }

  // Milliseconds added to a pid's start time, set by a test between two passes.
  std::map<std::uint32_t, std::uint64_t> later;

 private:
  std::shared_ptr<desktop::ProcessTable> inner_;
  std::set<std::uint32_t> pids_;
  std::shared_ptr<std::map<std::uint32_t, int>> reads_;
};

// Follows one memory through five passes over a bundled process and a script. The running total of
// reads goes 2, 2, 3, 5, 5, so each block relies on the ones before it.
TEST(RunningApplications, WhatIsUnchangedSinceTheLastPassIsNotReadAgain) {
  Machine m;
  auto nebula = test::make_bundle(m.dir / "apps", "Nebula", "org.example.Nebula",
                                  "public.app-category.games");
  const fs::path python = m.dir / "bin/python3";
  copy_idle(python);
  fs::create_directories(m.dir / "game");
  std::ofstream(m.dir / "game/run.py") << "print()";
  fs::create_directories(m.dir / "applications");
  std::ofstream(m.dir / "applications/org.example.Quarry.desktop")
      << "[Desktop Entry]\nType=Application\nName=Star Quarry\nExec="
      << test::exec_argument(python.string()) << " "
      << test::exec_argument((m.dir / "game/run.py").string()) << "\nCategories=Game;\n";
  test::ChildProcess bundled({nebula.string(), "30"});
  test::ChildProcess script({python.string(), (m.dir / "game/run.py").string()});
  bundled.wait_until_started();
  script.wait_until_started();
  const auto bundled_pid = static_cast<std::uint32_t>(bundled.pid());
  const auto script_pid = static_cast<std::uint32_t>(script.pid());

  auto reads = std::make_shared<std::map<std::uint32_t, int>>();
  // A copy of the sources still shares the workspace, signature cache and desktop entries with the
  // machine; the process table alone is replaced.
  auto sources = std::make_shared<Sources>(*m.sources);
  sources->process_table =
      [&]() -> std::expected<std::shared_ptr<desktop::ProcessTable>, std::string> {
    return std::make_shared<CountingTable>(std::set{bundled_pid, script_pid}, reads);
  };
  Memory memory;
  // An absent process and one without a product both give an empty result, so comparing with a
  // name also checks that the process was found.
  auto product_of = [](const std::vector<Candidate>& found, std::uint32_t pid) {
    for (const auto& c : found) {
      if (c.process.pid == pid) return c.metadata.product;
    }
    return std::optional<std::string>();
  };

  auto first = candidates(*sources, m.libraries, &memory);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(memory.reads_done(), 2u);
  // How often one read asks for the script's arguments or environment is not fixed here; this
  // value is the baseline for the later blocks.
  const int script_reads = (*reads)[script_pid];
  EXPECT_GT(script_reads, 0);  // its command line names the script

  {
    SCOPED_TRACE("nothing changed: nothing is read, the answer is the same");
    // Compares whole candidates, so a remembered read must give the same metadata and evidence,
    // not just the same pids.
    EXPECT_EQ(candidates(*sources, m.libraries, &memory), first);
    EXPECT_EQ(memory.reads_done(), 2u);
    EXPECT_EQ((*reads)[script_pid], script_reads);
  }
  {
    SCOPED_TRACE("a file of the bundle changed: only that process is read again");
    fs::path plist = nebula.parent_path().parent_path() / "Info.plist";
    std::stringstream buffer;
    buffer << std::ifstream(plist).rdbuf();
    std::string text = buffer.str();
    auto at = text.find("<key>CFBundleName</key><string>Nebula");
    ASSERT_NE(at, std::string::npos);
    // The text grows by four bytes, so the file's size differs even if its times were too coarse
    // to show the change.
    text.insert(at + std::string_view("<key>CFBundleName</key><string>Nebula").size(), " Two");
    // Overwrites the file where it stands, without replacing it; the next test covers replacement
    // by renaming.
    std::ofstream(plist, std::ios::trunc) << text;
    auto found = candidates(*sources, m.libraries, &memory);
    EXPECT_EQ(product_of(found, bundled_pid), "Nebula Two");
    EXPECT_EQ(product_of(found, script_pid), "Star Quarry");
    // One more read than before: the bundled process. The script's count below stays at its
    // baseline.
    EXPECT_EQ(memory.reads_done(), 3u);
    EXPECT_EQ((*reads)[script_pid], script_reads);
  }
  {
    SCOPED_TRACE("the desktop entries changed: every process is read again");
    std::ofstream(m.dir / "applications/org.example.Other.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n";
    // The new entry is for a program that neither process runs, yet both are read again, taking
    // the total from 3 to 5: the memory compares one generation for all entries and does not look
    // at which entry changed.
    EXPECT_EQ(candidates(*sources, m.libraries, &memory).size(), 2u);
    EXPECT_EQ(memory.reads_done(), 5u);
    EXPECT_GT((*reads)[script_pid], script_reads);
  }
  {
    SCOPED_TRACE("a process that ended is forgotten");
    EXPECT_EQ(memory.size(), 2u);
    // The child keeps running, but the table no longer lists it, which is all that keep_only goes
    // by. The remaining process is answered from memory, so the total stays at 5.
    sources->process_table =
        [&]() -> std::expected<std::shared_ptr<desktop::ProcessTable>, std::string> {
      return std::make_shared<CountingTable>(std::set{script_pid}, reads);
    };
    EXPECT_EQ(candidates(*sources, m.libraries, &memory).size(), 1u);
    EXPECT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory.reads_done(), 5u);
  }
}

// What a pass takes once and shares (the identities of one application's files), and what
// tells a process from an earlier one with its pid or its program: each is read again exactly
// when a pass that remembers nothing would read something else.
TEST(RunningApplications, ARememberedReadGoesWithItsProcessAndItsFiles) {
  // Both processes run the same bundle, so within a pass the identities of its files are taken
  // once and used for both. The check is that sharing them does not let the second process keep an
  // outdated read.
  Machine m;
  auto nebula = test::make_bundle(m.dir / "apps", "Nebula", "org.example.Nebula",
                                  "public.app-category.games", CORVANE_IDLE_CHILD);
  test::ChildProcess one({nebula.string()});
  test::ChildProcess two({nebula.string()});
  one.wait_until_started();
  two.wait_until_started();
  const auto first_pid = static_cast<std::uint32_t>(one.pid());
  const auto second_pid = static_cast<std::uint32_t>(two.pid());
  auto reads = std::make_shared<std::map<std::uint32_t, int>>();
  // One table serves all passes here, unlike in the test before, so that a step can shift a start
  // time and have the next pass see it.
  auto table = std::make_shared<CountingTable>(std::set{first_pid, second_pid}, reads);
  auto sources = std::make_shared<Sources>(*m.sources);
  sources->process_table =
      [&]() -> std::expected<std::shared_ptr<desktop::ProcessTable>, std::string> { return table; };
  Memory memory;
  // The second pass has no memory and so reads everything; its result is what the remembered one
  // must equal. It does not add to reads_done, which counts the memory's own reads.
  const auto same_as_a_fresh_pass = [&] {
    auto remembered = candidates(*sources, m.libraries, &memory);
    EXPECT_EQ(remembered, candidates(*sources, m.libraries));
    return remembered;
  };
  ASSERT_EQ(same_as_a_fresh_pass().size(), 2u);
  ASSERT_EQ(memory.reads_done(), 2u);

  const fs::path contents = nebula.parent_path().parent_path();
  // Reads and writes in binary because it is used on the executable too. Renaming puts another
  // inode at the path, while the running processes go on with the old file.
  const auto rewrite = [](const fs::path& file, auto edit) {
    std::stringstream buffer;
    buffer << std::ifstream(file, std::ios::binary).rdbuf();
    std::string text = buffer.str();
    edit(text);
    // Written beside it and renamed over it, as installers replace files.
    std::ofstream(file.string() + ".new", std::ios::binary) << text;
    fs::rename(file.string() + ".new", file);
  };
  // reads_after is the total over the memory's life, not the reads of one step.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::uint64_t reads_after;
  };
  // The steps run in this order on one memory: 2 reads from the first pass, 2 more for each
  // changed file because two processes share it, then 1 for the reused pid, which makes 7.
  const Step steps[] = {
      {"nothing changed", [] {}, 2},
      {"the bundle's Info.plist changed: both of its processes are read again",
       [&] {
         rewrite(contents / "Info.plist", [](std::string& text) {
           const std::string name = "<key>CFBundleName</key><string>Nebula";
           text.insert(text.find(name) + name.size(), " Two");
         });
       },
       4},
      {"the executable was replaced where it stands: both are read again",
       [&] { rewrite(nebula, [](std::string& bytes) { bytes.push_back('\0'); }); }, 6},
      {"a new process has the first one's pid: only it is read again",
       [&] { table->later[first_pid] = 1000; }, 7},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const auto found = same_as_a_fresh_pass();
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(memory.reads_done(), step.reads_after);
  }
}

TEST(Candidates, TheCatalogueKnowsAWindowsProgramRunByWineAndNothingNativeOnLinux) {
  Machine m;
  const fs::path pfx = m.dir / "pfx";
  copy_idle(pfx / "drive_c/Games/Quarry/quarry.exe");
  fs::create_directories(pfx / "dosdevices");
  // Maps the drive letter: C:\Games\Quarry\quarry.exe goes through dosdevices/c: to
  // drive_c/Games/Quarry/quarry.exe, the file copied above.
  fs::create_directory_symlink("../drive_c", pfx / "dosdevices/c:");
  // The process table shows this loader as the executable; the Windows program has to be found
  // from the arguments and WINEPREFIX.
  const fs::path loader = m.dir / "wine/bin/wine64-preloader";
  copy_idle(loader);
  // A native program of the same file name, with a desktop entry of its own.
  test::make_desktop_entry(m.dir / "applications", "org.example.Native", "Native Quarry",
                           m.dir / "bin/quarry.exe", true, CORVANE_IDLE_CHILD);

  auto catalog = std::make_shared<game_catalog::Catalog>();
  using game_catalog::Entry;
  using game_catalog::Platform;
  // Both entries are for Windows, so a Linux program that happens to be called quarry.exe must not
  // match.
  auto index = game_catalog::Index::build(game_catalog::Payload{
      1,
      "test",
      1'700'000'000,
      "Test data",
      {Entry{Platform::Windows, "quarry.exe", "Star Quarry", game_catalog::Kind::Game},
       Entry{Platform::Windows, "launcher.exe", "Star Launcher", game_catalog::Kind::Launcher}},
      {}});
  ASSERT_TRUE(index);
  catalog->install(*index);
  // The machine's sources are const and have no catalogue of the test's making, so it goes into a
  // copy.
  auto with_catalog = std::make_shared<Sources>(*m.sources);
  with_catalog->catalog = catalog;
  const Sources& sources = *with_catalog;

  test::ChildProcess wine({loader.string(), "C:\\Games\\Quarry\\quarry.exe"},
                          {"WINEPREFIX=" + pfx.string()});
  test::ChildProcess native({(m.dir / "bin/quarry.exe").string()});
  // The same file name in a directory the prefix does not have: the name alone would match the
  // catalogue, but the path leads to no file.
  test::ChildProcess unmapped({loader.string(), "C:\\Games\\Other\\quarry.exe"},
                              {"WINEPREFIX=" + pfx.string()});
  for (const auto* child : {&wine, &native, &unmapped}) child->wait_until_started();

  auto c = candidate_in(sources, m.libraries, wine.pid());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metadata.platform, "windows");
  EXPECT_EQ(c->metadata.executable, "quarry.exe");
  // The record's product is still the plain file name without its extension; the catalogue's title
  // arrives through the evidence below.
  EXPECT_EQ(c->metadata.product, "quarry");
  EXPECT_TRUE(c->metadata.local_file_identity);
  // A launch match without a declaration. That makes it strong, and together with the file
  // identity above it is enough for a candidate without a bundle id.
  EXPECT_EQ(c->evidence, (launcher_libraries::Evidence{
                             "Star Quarry", std::nullopt,
                             launcher_libraries::label::kCatalogExecutable, true, false}));
  // Takes the start time from the process table, so the title is asked for this very process and
  // not merely for its pid.
  auto titled = [&](const test::ChildProcess& child, const std::string& name) {
    auto pid = static_cast<std::uint32_t>(child.pid());
    auto start = (*desktop::ProcTable::open())->process(pid)->start_time_ms;
    return app_presentation::title_for_process(sources, pid, name, start);
  };
  EXPECT_EQ(titled(wine, "wine64-preloader"),
            (app_presentation::Titled{"Star Quarry", session_core::TitleSource::Catalog}));

  // The native program of that name is no catalogue game; a loader whose program cannot be
  // mapped is a plain process.
  auto n = candidate_in(sources, m.libraries, native.pid());
  // It is a candidate through its desktop entry's id, not through any evidence that it is a game.
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->evidence);
  EXPECT_EQ(titled(native, "quarry.exe"),
            (app_presentation::Titled{"Native Quarry", session_core::TitleSource::Metadata}));
  EXPECT_FALSE(candidate_in(sources, m.libraries, unmapped.pid()));
  EXPECT_FALSE(titled(unmapped, "wine64-preloader"));
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a reader
// that just opened these paths could hang instead of failing an expectation.
TEST(Candidates, LinksAndFifosAreNeverRead) {
  Machine m;
  auto exe = test::make_bundle(m.dir / "apps", "Nebula", "org.example.Nebula",
                               "public.app-category.games");
  fs::path plist = m.dir / "apps/Nebula.app/Contents/Info.plist";
  fs::path kept = m.dir / "Info.plist";
  // The real file is kept so that the link made below leads to a valid Info.plist: if metadata is
  // refused there, the reason is the link and not the contents.
  fs::rename(plist, kept);
  ASSERT_EQ(::mkfifo(plist.c_str(), 0600), 0);
  EXPECT_FALSE(metadata(*m.sources, exe));
  fs::remove(plist);
  fs::create_symlink(kept, plist);
  EXPECT_FALSE(metadata(*m.sources, exe));
  fs::remove(plist);
  fs::create_symlink("/dev/zero", plist);
  EXPECT_FALSE(metadata(*m.sources, exe));

  fs::path entry = m.dir / "applications/org.example.Fifo.desktop";
  fs::create_directories(entry.parent_path());
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  // Asks about a program with no entry in the temporary directory. The FIFO lies among the entries
  // to be searched, and the call has to come back without waiting on it.
  EXPECT_FALSE(metadata(*m.sources, "/bin/sleep"));
}

// Pads a text file with blank space before `marker` to exactly `size` bytes.
void pad_to(const fs::path& file, const std::string& marker, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find(marker);
  // A failed assertion here returns from this helper alone; the calling test goes on and is
  // reported as failed.
  ASSERT_NE(at, std::string::npos);
  // Also keeps the subtraction below from wrapping around, as both sizes are unsigned.
  ASSERT_LE(text.size(), size);
  text.insert(at, size - text.size(), ' ');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(fs::file_size(file), size);
}

// Tries the exact limit and one byte more, for a bundle's Info.plist and for a desktop entry:
// 262144 bytes must be read and 262145 must not.
TEST(Candidates, LauncherFilesAreReadUpTo262144Bytes) {
  for (std::size_t size : {std::size_t{262'144}, std::size_t{262'145}}) {
    SCOPED_TRACE(size);
    // A new machine for each size, so nothing cached from the accepted file can answer for the
    // refused one.
    Machine m;
    auto exe = test::make_bundle(m.dir / "apps", "Nebula", "org.example.Nebula",
                                 "public.app-category.games");
    // Blank space before the closing tag leaves the plist well formed, so the size is all that can
    // decide the result.
    pad_to(m.dir / "apps/Nebula.app/Contents/Info.plist", "</dict>", size);
    EXPECT_EQ(metadata(*m.sources, exe).has_value(), size == kMaxInfoPlistBytes);

    const fs::path game = m.dir / "bin" / "stargame";
    test::make_desktop_entry(m.dir / "applications", "org.example.StarGame", "Star Game", game,
                             true);
    pad_to(m.dir / "applications/org.example.StarGame.desktop", "Categories", size);
    auto entry = metadata(*m.sources, game);
    // Looks for the entry's title, so the check holds whether a refused entry leaves no metadata
    // at all or metadata without that name.
    EXPECT_EQ(entry && entry->product == "Star Game", size == kMaxInfoPlistBytes);
  }
}

// Uses the system's own sources against a virtual display, so no fake workspace takes part.
TEST(Foreground, ThisMachinesFrontmostApplicationFollowsTheDisplay) {
  test::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  test::Desktop desk(x.display());
  test::ChildProcess game({"/bin/sleep", "30"});
  const auto pid = static_cast<std::uint32_t>(game.pid());
  const auto window = desk.open_window(pid);
  // An open window is not enough; until it is activated there is no frontmost application.
  EXPECT_EQ(foreground_pid(), std::nullopt);
  desk.activate(window);
  EXPECT_EQ(foreground_pid(), pid);
  // The process with a window is the whole list, although the machine runs many others.
  EXPECT_EQ(regular_application_pids(*Sources::system()), std::vector<std::uint32_t>{pid});
}

TEST(Signatures, FactsAreCachedUntilTheBundleChanges) {
  // The name counts only if the team id in brackets equals the one passed in and is well formed.
  // The cases below fail in turn on a different last digit, on nine characters instead of ten, and
  // on lower case, the last two even though the ids agree.
  EXPECT_EQ(
      developer_id_publisher("Developer ID Application: Example Studio (ABCDE12345)", "ABCDE12345"),
      "Example Studio");
  EXPECT_FALSE(developer_id_publisher("Developer ID Application: Example Studio (ABCDE12345)",
                                      "ABCDE12346"));
  EXPECT_FALSE(developer_id_publisher("Developer ID Application: X (ABCDE1234)", "ABCDE1234"));
  EXPECT_FALSE(developer_id_publisher("Developer ID Application: X (abcde12345)", "abcde12345"));

  Machine m;
  auto exe = test::make_bundle(m.dir / "apps", "Nebula", "org.example.Nebula",
                               "public.app-category.games");
  fs::path bundle = m.dir / "apps" / "Nebula.app";
  // The signed facts repeat the bundle's own name, id, category and executable, so the declaration
  // agrees with what the Info.plist says.
  m.signatures->sign(
      bundle, desktop::SignatureFacts{"Developer ID Application: Example Studio (ABCDE12345)",
                                      "ABCDE12345", "Nebula", "org.example.Nebula", "Nebula",
                                      "public.app-category.games", exe});
  auto first = metadata(*m.sources, exe);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->publisher, "Example Studio");
  EXPECT_TRUE(first->signed_game_declaration);
  // Asking again gives an equal record while the reader's count stays at 1, so the answer came
  // from the cache.
  EXPECT_EQ(metadata(*m.sources, exe), first);
  EXPECT_EQ(m.signatures->reads(), 1);
  // A seal appearing changes the revision and forces a new read.
  fs::create_directories(bundle / "Contents/_CodeSignature");
  std::ofstream(bundle / "Contents/_CodeSignature/CodeResources") << "x";
  // The facts themselves have not changed, so the record is equal again; the count of 2 is what
  // shows that the signature was read anew.
  EXPECT_EQ(metadata(*m.sources, exe), first);
  EXPECT_EQ(m.signatures->reads(), 2);
  // This system's own reader signs nothing.
  EXPECT_FALSE(desktop::system_signature_reader()->read(bundle));
}

TEST(RunningApplications, RevalidationKeepsSignedEvidenceOnlyWhereEveryInstanceIsStrong) {
  const signed_games::UniqueTitle titles = test::star_quarry_title;
  // The start time follows from the pid, for example 1001 for pid 1, so each candidate has an
  // identity of its own.
  auto candidate = [](std::uint32_t pid, Metadata m, std::optional<Evidence> e) {
    return Candidate{{"StarQuarry", 1000u + pid, pid}, std::move(m), std::move(e)};
  };
  // Strong through its launch match and not labelled as a signed declaration, so revalidation
  // passes it through without observing the process again.
  const Evidence steam{"Other", 7u, launcher_libraries::label::kSteamLaunchExecutable, true, false};
  Metadata background = test::signed_game_metadata();
  // Differs from the signed game in this flag alone, so it shares that game's key and is grouped
  // with it.
  background.regular_application = false;
  Metadata other = test::signed_game_metadata();
  other.bundle_id = "org.example.Other";

  // What the processes look like now: 3 is gone, 4's bundle changed identity.
  std::map<std::uint32_t, Metadata> now{
      {1, test::signed_game_metadata()}, {2, test::signed_game_metadata()}, {5, other}};
  Metadata replaced = test::signed_game_metadata();
  // A different version is enough to give another key, so pid 4 counts as a replaced application.
  replaced.app_version = "2.0";
  now[4] = replaced;
  // Answers by pid alone and ignores the start time; a pid missing from the map is a process that
  // has gone.
  const Observe observe = [&](const session_core::ProcessIdentity& p) -> std::optional<Metadata> {
    auto it = now.find(p.pid);
    if (it == now.end()) return std::nullopt;
    return it->second;
  };

  {
    SCOPED_TRACE("one game, one process of each kind");
    auto out = revalidate_signed(
        {candidate(1, test::signed_game_metadata(), Evidence::signed_declaration()),
         candidate(3, test::signed_game_metadata(), Evidence::signed_declaration()),
         candidate(4, test::signed_game_metadata(), Evidence::signed_declaration()),
         candidate(5, other, steam)},
        observe, titles);
    ASSERT_EQ(out.size(), 2u);  // gone and replaced are dropped; order kept
    EXPECT_EQ(out[0].process.pid, 1u);
    // The dropped instances had the same key as this one but no longer count against it, so its
    // evidence stays.
    EXPECT_EQ(out[0].evidence, Evidence::signed_declaration());
    EXPECT_EQ(out[1], candidate(5, other, steam));
  }
  {
    SCOPED_TRACE("the same game also running in the background");
    // The observer returns the same metadata for pid 2 as for pid 1, with nothing to mark it as
    // running in the background. The result therefore depends on the flag being carried over from
    // the candidate before the evidence is judged.
    auto out = revalidate_signed(
        {candidate(1, test::signed_game_metadata(), Evidence::signed_declaration()),
         candidate(2, background, Evidence::signed_declaration())},
        observe, titles);
    ASSERT_EQ(out.size(), 2u);
    // The background instance keeps its flag and loses its evidence, so the other loses it too.
    EXPECT_FALSE(out[1].metadata.regular_application);
    EXPECT_FALSE(out[1].evidence);
    // Pid 1 still qualifies by itself; it loses its evidence in the second round, through the key
    // it shares with pid 2.
    EXPECT_FALSE(out[0].evidence);
  }
}

}  // namespace
}  // namespace corvane::running_applications
