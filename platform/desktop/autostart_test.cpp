/*
 * Checks the registration against real files in a temporary directory, along with the functions
 * that build the entry path and the Exec value. The fixture supplies an executable with an awkward
 * name and a registration whose autostart directory does not exist yet. The tests then write,
 * alter, link or block the entry and look at both the returned result and what is left on disk.
 */
#include "platform/desktop/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::desktop::autostart {
namespace {

std::string read(const std::filesystem::path& path) {
  // A failed read becomes a marker text, so it shows up as a failed comparison.
  return common::files::read_bounded(path, 65'536).value_or("<unreadable>");
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Autostart, EntryPathFollowsTheXdgConfigHome) {
  EXPECT_EQ(entry_path("/cfg", "/home/ana"), "/cfg/autostart/rid.eradovaruriror.ozodizu.desktop");
  EXPECT_EQ(entry_path("", "/home/ana"),
            "/home/ana/.config/autostart/rid.eradovaruriror.ozodizu.desktop");
  // A relative XDG_CONFIG_HOME is treated like an empty one.
  EXPECT_EQ(entry_path("relative", "/home/ana"),
            "/home/ana/.config/autostart/rid.eradovaruriror.ozodizu.desktop");
  EXPECT_EQ(entry_path(nullptr, nullptr), std::nullopt);
}

TEST(Autostart, ExecValuesRoundTripWhateverThePathHolds) {
  // The paths hold characters special to the quoting, to field codes or to the line format:
  // spaces, percent, dollar, backquote, quotes, backslash, ampersand, semicolon and newline.
  for (const std::string path :
       {"/opt/corvane/corvane", "/home/ana/My Apps/corvane", "/tmp/100%/c$HOME`id`", "/tmp/a\"b\\c",
        "/tmp/x&y's;z", "/tmp/new\nline"}) {
    SCOPED_TRACE(path);
    const std::vector<std::string> args = {"--installed-identity", "--autostart"};
    const std::string value = exec_value(path, args);
    // A raw newline would end the Exec line early, so it must come out escaped.
    EXPECT_EQ(value.find('\n'), std::string::npos);
    std::vector<std::string> expected = {path};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(parse_exec(value), expected);
  }
  // The space calls for quotes, and the percent sign is doubled because a single one starts a
  // field code.
  EXPECT_EQ(exec_value("/tmp/100%/a b", {}), R"("/tmp/100%%/a b")");
  // The three refusals are a field code, a quote left open and shell characters outside quotes.
  EXPECT_EQ(parse_exec("/usr/bin/other %U"), std::nullopt);
  EXPECT_EQ(parse_exec(R"("/unterminated)"), std::nullopt);
  EXPECT_EQ(parse_exec("/bin/sh -c $(id)"), std::nullopt);
}

class Entry : public ::testing::Test {
 protected:
  Entry() {
    // Only bin is created, so the first set(true) has to make config/autostart itself.
    std::filesystem::create_directories(dir_ / "bin");
    write(exe_, "#!/bin/sh\n");
  }
  Registration registration() {
    auto r = Registration::create(exe_, dir_ / "config" / "autostart" / std::string(kEntryName));
    // The error is read only if the check fails; a successful result holds none.
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  test::TempDir dir_;
  // Must follow dir_, which its initializer uses. The name puts a space, an ampersand, an
  // apostrophe and a percent sign through every fixture test.
  std::filesystem::path exe_ = dir_ / "bin" / "Corvane & Co's 100%";
};

TEST_F(Entry, OnWritesAPrivateEntryAndOffRemovesIt) {
  const Registration r = registration();
  // Comparing with false also fails on an error, since an expected holding an error is unequal to
  // any value.
  EXPECT_EQ(r.enabled(), false);
  ASSERT_TRUE(r.set(true));
  struct stat st {};
  ASSERT_EQ(::lstat(r.entry().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(r.enabled(), true);
  EXPECT_TRUE(std::filesystem::is_empty(r.entry().parent_path()) == false);
  // Exactly one file remains, so the staging file did not outlive the write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(r.entry().parent_path()), {}), 1);
  ASSERT_TRUE(r.set(false));
  EXPECT_FALSE(std::filesystem::exists(r.entry()));
  EXPECT_EQ(r.enabled(), false);
  EXPECT_TRUE(r.set(false));  // nothing to remove
}

TEST_F(Entry, ReadsBackOnlyOurTwoArgumentFormsUnhidden) {
  const Registration r = registration();
  ASSERT_TRUE(r.set(true));
  const std::string ours = read(r.entry());
  // With no arguments this is just the quoted executable, to which the cases add their own flags.
  const std::string exe = exec_value(exe_.native(), {});
  struct Case {
    std::string text;
    bool enabled;
  };
  // The first two are on: an unknown key does no harm, and "--autostart" alone is enough. The rest
  // are off: hidden, no flag, another program, an extra flag and the wrong group.
  const std::vector<Case> cases = {
      {ours + "X-Extra=1\n", true},
      {"[Desktop Entry]\nExec=" + exe + " --autostart\n", true},
      {ours + "Hidden=true\n", false},
      {"[Desktop Entry]\nExec=" + exe + "\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/other --installed-identity --autostart\n", false},
      {"[Desktop Entry]\nExec=" + exe + " --autostart --extra\n", false},
      {"[Other]\nExec=" + exe + " --autostart\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(r.entry(), c.text);
    EXPECT_EQ(r.enabled(), c.enabled);
  }
}

TEST_F(Entry, APlantedLinkIsRefusedAndItsTargetUntouched) {
  const Registration r = registration();
  std::filesystem::create_directories(r.entry().parent_path());
  const auto target = dir_ / "target";
  write(target, "keep");
  std::filesystem::create_symlink(target, r.entry());
  const std::string refused = "The start-at-login registration is an unsafe symbolic link.";
  // Turning on, turning off and reading all give the same sentence, and the link and its target
  // must both survive.
  EXPECT_EQ(r.set(true).error(), refused);
  EXPECT_EQ(r.set(false).error(), refused);
  EXPECT_EQ(r.enabled().error(), refused);
  EXPECT_EQ(read(target), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(r.entry()));

  // A linked autostart directory is refused as well.
  std::filesystem::remove(r.entry());
  // remove() takes only an empty directory, so this would throw if the refused write had left a
  // staging file.
  std::filesystem::remove(r.entry().parent_path());
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", r.entry().parent_path());
  // The directory is checked before the entry, so this sentence comes first and nothing is written
  // through the link.
  EXPECT_EQ(r.set(true).error(), "The autostart path is unsafe.");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
}

TEST_F(Entry, ALeftoverStagingFileBlocksTheWrite) {
  const Registration r = registration();
  std::filesystem::create_directories(r.entry().parent_path());
  // The test runs in the writing process, so getpid gives the same staging name the write will
  // pick.
  const auto staging =
      r.entry().parent_path() / (".CorVane Molvend." + std::to_string(::getpid()) + ".tmp");
  // The file is empty because its mere existence blocks the write.
  write(staging, "");
  EXPECT_EQ(r.set(true).error(), "Could not safely stage the start-at-login registration.");
  std::filesystem::remove(staging);
  // The same registration works once the leftover is gone, as the refusal keeps no state.
  EXPECT_TRUE(r.set(true));
}

}  // namespace
}  // namespace corvane::desktop::autostart
