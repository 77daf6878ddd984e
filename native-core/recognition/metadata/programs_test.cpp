/*
 * Checks how command lines, Windows paths and running processes are resolved to programs. The path
 * tests run against a small Wine prefix built in a temporary folder, and the command test is a
 * plain table of argument lists. The last test starts real child processes from a copied idle
 * program, so the process table has live entries to read, and reuses the same prefix for the
 * Windows paths they name.
 */
#include "native-core/recognition/metadata/programs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::application_metadata {
namespace {

namespace fs = std::filesystem;

// The copy does nothing but wait. It exists to run under the file name and folder given in `to`,
// since a loader or an interpreter is told by its file name.
void copy_idle(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(CORVANE_IDLE_CHILD, to, fs::copy_options::overwrite_existing);
}

// A prefix whose C: is its drive_c and whose Z: is the root, as Wine makes them.
struct Prefix {
  Prefix() {
    fs::create_directories(path / "drive_c/Games/Quarry");
    fs::create_directories(path / "dosdevices");
    // The link is relative to dosdevices, so it still leads to drive_c after a test renames the
    // whole prefix.
    fs::create_directory_symlink("../drive_c", path / "dosdevices/c:");
    fs::create_directory_symlink("/", path / "dosdevices/z:");
    std::ofstream(path / "drive_c/Games/Quarry/quarry.exe") << "MZ";
  }
  // Declared before path, whose initialiser uses it; members are built in this order, and both
  // before the constructor body.
  test::TempDir dir;
  fs::path path = dir / "pfx";
};

TEST(WinePrograms, WindowsPathsMapThroughTheDosDevicesLinks) {
  Prefix prefix;
  // Mapping is expected to give the path with all links resolved, so the expected file is made
  // canonical too; the route through "c:" would otherwise differ from the one through drive_c.
  const fs::path exe = fs::canonical(prefix.path / "drive_c/Games/Quarry/quarry.exe");
  const std::string z = "Z:" + exe.string();
  struct Case {
    std::string path;
    bool maps;
  };
  // The path with ".." would reach the same file if it were resolved, yet nothing is expected for
  // it. "C:quarry.exe" has no separator after the drive, which in Windows means relative to that
  // drive's current folder, so it names no fixed file.
  const Case cases[] = {
      {"C:\\Games\\Quarry\\quarry.exe", true},
      {"c:/Games/Quarry/quarry.exe", true},
      {"\\??\\C:\\Games\\Quarry\\quarry.exe", true},
      {z, true},
      {exe.string(), true},          // a Unix path, as Wine also takes one
      {"C:\\Games\\Quarry", false},  // a folder
      {"C:\\Games\\..\\Games\\Quarry\\quarry.exe", false},
      {"D:\\Games\\Quarry\\quarry.exe", false},  // no such drive
      {"quarry.exe", false},                     // relative
      {"C:quarry.exe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_windows_path(prefix.path, c.path), c.maps ? std::optional(exe) : std::nullopt)
        << c.path;
  }
}

TEST(Commands, TheProgramACommandNames) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<NamedProgram> named;
  };
  // Options that take a value must be skipped together with it: "DISPLAY" after env's -u and
  // "ignore" after python's -W are not programs. A module after -m and a class after -cp name no
  // file, and "-lc" holds the inline-code flag among joined letters, so these give nothing.
  const Case cases[] = {
      {{"/opt/game/bin/game", "--fullscreen"}, NamedProgram{"/opt/game/bin/game", false}},
      {{"env", "LANG=C", "-u", "DISPLAY", "/opt/game/bin/game"},
       NamedProgram{"/opt/game/bin/game"}},
      {{"gamemoderun", "mangohud", "/opt/game/bin/game"}, NamedProgram{"/opt/game/bin/game"}},
      {{"python3", "/opt/game/run.py", "--x"}, NamedProgram{"/opt/game/run.py", true}},
      {{"/usr/bin/python3.11", "-u", "-W", "ignore", "/opt/game/run.py"},
       NamedProgram{"/opt/game/run.py", true}},
      {{"python3", "-m", "game"}, std::nullopt},
      {{"python3", "-c", "import game"}, std::nullopt},
      {{"perl", "-e", "print 1"}, std::nullopt},
      {{"sh", "-c", "/opt/game/bin/game"}, std::nullopt},
      {{"bash", "-lc", "/opt/game/bin/game"}, std::nullopt},
      {{"bash", "/opt/game/start.sh"}, NamedProgram{"/opt/game/start.sh", true}},
      {{"java", "-Xmx2G", "-jar", "/opt/game/game.jar"}, NamedProgram{"/opt/game/game.jar", true}},
      {{"java", "-cp", "/opt/game/lib", "game.Main"}, std::nullopt},
      {{"mono", "/opt/game/Game.exe"}, NamedProgram{"/opt/game/Game.exe", true}},
      {{"env", "WINEPREFIX=/p", "wine", "C:\\Games\\quarry.exe"},
       NamedProgram{"C:\\Games\\quarry.exe", true}},
      {{"flatpak", "run", "com.example.Game"}, std::nullopt},
      {{"steam", "steam://rungameid/4242"}, std::nullopt},
      {{"xdg-open", "/opt/game/readme.html"}, std::nullopt},
      {{"env"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    auto named = named_program(c.argv);
    // Stops the test on a mismatch, because the lines below read c.named whenever named has a
    // value.
    ASSERT_EQ(named.has_value(), c.named.has_value()) << shown;
    if (named) {
      EXPECT_EQ(named->program, c.named->program) << shown;
      // Only the cases that expect an interpreter or a loader check the flag.
      if (c.named->interpreted) {
        EXPECT_TRUE(named->interpreted) << shown;
      }
    }
  }
  // A version after the name still counts as the interpreter, while further letters, as in
  // "pythonista", make it another program.
  EXPECT_TRUE(interpreter("python3.11"));
  EXPECT_TRUE(interpreter("perl5.36"));
  EXPECT_FALSE(interpreter("pythonista"));
  EXPECT_FALSE(interpreter("game"));
}

// Fake processes of this user: a copy of a waiting program named as a Wine loader inside a
// Proton folder, and as an interpreter.
TEST(WinePrograms, AProtonProcessRunsTheWindowsProgramItNames) {
  Prefix prefix;
  const fs::path exe = fs::canonical(prefix.path / "drive_c/Games/Quarry/quarry.exe");
  const fs::path loader = prefix.dir / "steamapps/common/Proton 9.0/files/bin/wine64-preloader";
  copy_idle(loader);
  auto table = desktop::ProcTable::open().value();
  // Waits first, so that the table reads the child as it runs and not as it was before it started.
  // The home folder passed is one the test does not create, so no result can come from a .wine
  // folder there.
  auto program = [&](const test::ChildProcess& child) {
    child.wait_until_started();
    return program_of(*table, *table->process(static_cast<std::uint32_t>(child.pid())),
                      prefix.dir / "home");
  };

  test::ChildProcess proton({loader.string(), "C:\\Games\\Quarry\\quarry.exe"},
                            {"WINEPREFIX=" + prefix.path.string()});
  // The executable is the mapped file, while the Windows path stays exactly as the command line
  // had it.
  EXPECT_EQ(program(proton), (Program{exe, "C:\\Games\\Quarry\\quarry.exe"}));
  // The preloader started with the loader in front of the program, and Proton's compat folder.
  fs::create_directories(prefix.dir / "compat");
  // With the prefix moved, its old path is gone, and the next child can find the program only
  // through its compat folder variable.
  fs::rename(prefix.path, prefix.dir / "compat/pfx");
  prefix.path = prefix.dir / "compat/pfx";
  // The first argument is itself a loader here, so the program has to be taken from the one after
  // it.
  test::ChildProcess compat({loader.string(), (loader.parent_path() / "wine64").string(),
                             "C:\\Games\\Quarry\\quarry.exe"},
                            {"STEAM_COMPAT_DATA_PATH=" + (prefix.dir / "compat").string()});
  // Worked out again after the move, since the canonical path from before no longer exists.
  const fs::path moved = fs::canonical(prefix.path / "drive_c/Games/Quarry/quarry.exe");
  EXPECT_EQ(program(compat), (Program{moved, "C:\\Games\\Quarry\\quarry.exe"}));

  // A program that cannot be mapped leaves a plain process.
  test::ChildProcess missing({loader.string(), "C:\\Games\\Other\\other.exe"},
                             {"WINEPREFIX=" + prefix.path.string()});
  const fs::path own = fs::canonical(loader);
  EXPECT_EQ(program(missing), (Program{own, std::nullopt}));
  // "winecfg" is a bare name without drive or root, so it does not map and the loader's own file
  // is expected.
  test::ChildProcess builtin({loader.string(), "winecfg"}, {"WINEPREFIX=" + prefix.path.string()});
  EXPECT_EQ(program(builtin), (Program{own, std::nullopt}));

  // An interpreter's program is the script it runs.
  const fs::path python = prefix.dir / "bin/python3";
  copy_idle(python);
  std::ofstream(prefix.dir / "run.py") << "print()";
  test::ChildProcess script({python.string(), "-u", (prefix.dir / "run.py").string()});
  EXPECT_EQ(program(script), (Program{fs::canonical(prefix.dir / "run.py"), std::nullopt}));
  // Inline code leaves no script to name, so the result falls back to the interpreter's own
  // executable.
  test::ChildProcess inline_code({python.string(), "-c", "pass"});
  EXPECT_EQ(program(inline_code), (Program{fs::canonical(python), std::nullopt}));
}

}  // namespace
}  // namespace corvane::application_metadata
