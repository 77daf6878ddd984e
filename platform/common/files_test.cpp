/*
 * Runs the file helpers against the real file system, each test in its own temporary directory
 * that TearDown removes. A test plants files, links or a FIFO with plain library and system calls,
 * runs a helper, then checks the returned value or error code and often what is left on disk. The
 * fixture's mode_of and names look at the disk directly, while contents are read back through
 * read_bounded, so a fault there can also fail the write and rename tests. The lock test forks,
 * since locks must also hold between processes.
 */
#include "platform/common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace corvane::common::files {
namespace {
namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable string, and it
    // holds the real name only after the call.
    std::string templ = (fs::temp_directory_path() / "corvane-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uses lstat, so a link would show its own mode and not its target's. The mask drops the file
  // type bits: a regular file's 0100600 becomes 0600.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Sorted because directory_iterator promises no order. A forgotten temporary file would show up
  // as an extra entry.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(Files, PrivateWriteReplacesAtomicallyWithMode0600) {
  const fs::path target = dir_ / "state.json";
  // The old file is set to 0644 so that the 0600 found later can't have been carried over from it.
  put(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_private_file(target, "new contents"));
  EXPECT_EQ(*read_bounded(target, 100), "new contents");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});  // no temporary file left behind

  ASSERT_TRUE(write_private_file(target, "x", {.mode = 0644, .temp_name = ".state.tmp"}));
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST_F(Files, PrivateWriteWithoutReplaceKeepsExistingTarget) {
  const fs::path target = dir_ / "local.sqlite";
  put(target, "original");
  auto refused = write_private_file(target, "other", {.replace = false});
  // The error may only be read once the result is known to hold one, so this check has to stop the
  // test.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, FileErrc::kExists);
  EXPECT_EQ(*read_bounded(target, 100), "original");
  EXPECT_EQ(names(), std::vector<std::string>{"local.sqlite"});

  ASSERT_TRUE(write_private_file(dir_ / "fresh", "made", {.replace = false}));
  EXPECT_EQ(*read_bounded(dir_ / "fresh", 100), "made");
}

TEST_F(Files, PrivateWriteIntoMissingDirectoryFailsCleanly) {
  auto result = write_private_file(dir_ / "missing" / "file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, FileErrc::kNotFound);
  EXPECT_NE(result.error().message.find("missing"), std::string::npos);
}

TEST_F(Files, CreatesPrivateDirectoriesAndRefusesLinkedComponents) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(create_private_dirs(deep));  // existing is fine

  // The directory itself is refused as a link; links among its ancestors are followed.
  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  auto linked = create_private_dirs(dir_ / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, FileErrc::kSymlink);
  EXPECT_EQ(linked.error().message,
            (dir_ / "link").string() + " is a symbolic link, not a directory.");
  EXPECT_TRUE(create_private_dirs(dir_ / "link" / "d" / "e"));
  EXPECT_EQ(mode_of(dir_ / "a" / "d" / "e"), 0700u);

  // A link above the trusted root is followed; below it, it is refused.
  EXPECT_TRUE(create_private_dirs(dir_ / "link" / "e", {.trusted_root = dir_ / "link"}));
  // Looked up by the real path, which shows that the link serving as root was followed.
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "e"));
  // With the root one level higher, the same link is now a component below it and is refused
  // before anything is made behind it.
  EXPECT_FALSE(create_private_dirs(dir_ / "link" / "f", {.trusted_root = dir_}));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "f"));
  EXPECT_TRUE(create_private_dirs(dir_ / "link", {.refuse_links = false}));

  put(dir_ / "file", "");
  // Here the plain file is an ancestor of the wanted directory, not its last component.
  auto file = create_private_dirs(dir_ / "file" / "x");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, FileErrc::kNotRegular);
}

TEST_F(Files, BoundedReadRefusesLinksFifosDevicesAndOversize) {
  put(dir_ / "ten", "0123456789");
  // The bound is inclusive: ten bytes pass with a limit of 10 and fail with 9 in the table below.
  EXPECT_EQ(*read_bounded(dir_ / "ten", 10), "0123456789");
  put(dir_ / "empty", "");
  EXPECT_EQ(*read_bounded(dir_ / "empty", 0), "");

  fs::create_symlink(dir_ / "ten", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::size_t limit;
    FileErrc code;
  };
  const Case cases[] = {
      {dir_ / "ten", 9, FileErrc::kTooLarge},      {dir_ / "link", 100, FileErrc::kSymlink},
      {dir_ / "fifo", 100, FileErrc::kNotRegular},  // must not hang waiting for a writer
      {"/dev/zero", 100, FileErrc::kNotRegular},   {dir_, 100, FileErrc::kNotRegular},
      {dir_ / "absent", 100, FileErrc::kNotFound},
  };
  for (const Case& c : cases) {
    auto result = read_bounded(c.path, c.limit);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().code, c.code) << c.path << ": " << result.error().message;
  }
}

TEST_F(Files, RenameNoReplaceAndExchange) {
  put(dir_ / "a", "A");
  put(dir_ / "b", "B");
  auto refused = rename_noreplace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, FileErrc::kExists);
  EXPECT_EQ(*read_bounded(dir_ / "b", 10), "B");

  ASSERT_TRUE(rename_noreplace(dir_ / "a", dir_ / "c"));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(*read_bounded(dir_ / "c", 10), "A");

  // At this point b holds "B" and c holds "A", so a successful swap reverses both.
  ASSERT_TRUE(rename_exchange(dir_ / "b", dir_ / "c"));
  EXPECT_EQ(*read_bounded(dir_ / "b", 10), "A");
  EXPECT_EQ(*read_bounded(dir_ / "c", 10), "B");
  EXPECT_TRUE(sync_directory(dir_));
}

TEST_F(Files, ExclusiveAndUniqueCreation) {
  auto made = create_unique_file(dir_, ".tmp", 6);
  ASSERT_TRUE(made);
  const std::string name = made->path.filename().string();
  // Four characters of prefix plus six random ones.
  EXPECT_EQ(name.size(), 10u);
  EXPECT_TRUE(name.starts_with(".tmp"));
  EXPECT_EQ(mode_of(made->path), 0600u);
  ASSERT_TRUE(write_all(made->fd.get(), "abc", made->path));
  EXPECT_EQ(*read_bounded(made->path, 10), "abc");
  EXPECT_NE(create_unique_file(dir_, ".tmp", 6)->path, made->path);

  auto marker = create_exclusive(dir_ / "marker", 0666);
  ASSERT_TRUE(marker);
  EXPECT_EQ(mode_of(dir_ / "marker"), 0666u);  // exact mode despite the umask
  EXPECT_EQ(create_exclusive(dir_ / "marker").error().code, FileErrc::kExists);
  // The link's target does not exist, so an open that followed the link would create it.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_FALSE(create_exclusive(dir_ / "dangling"));  // never created through a link
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(Files, LockFileIsExclusiveWithinAndAcrossProcesses) {
  const fs::path path = dir_ / "sessions.lock";
  {
    auto first = LockFile::acquire(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(mode_of(path), 0600u);
    // flock belongs to the open file description, so a second open of the same path conflicts even
    // within one process.
    auto second = LockFile::acquire(path);  // same process, separate open: refused
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, FileErrc::kHeld);

    // The child inherits the first descriptor but opens the path anew, so it must be refused too.
    // It reports through its exit status, and _exit keeps it from running the parent's test
    // cleanup.
    const pid_t child = ::fork();
    if (child == 0) {
      auto theirs = LockFile::acquire(path);
      ::_exit(!theirs && theirs.error().code == FileErrc::kHeld ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child got the lock";
  }

  // Another process holds it until told to let go.
  int to_child[2], from_child[2];
  // One pipe carries the child's report that it has the lock, the other the parent's word to let
  // go.
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  // The first lock ended with the block above, so the child can take it.
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = LockFile::acquire(path);
    char c = held ? 'y' : 'n';
    (void)!::write(from_child[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried; without this wait the parent could get the lock first.
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto blocked = LockFile::acquire(path);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, FileErrc::kHeld);
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  // Reaping the child comes before the next acquire, as its descriptors, and the lock with them,
  // are closed by then.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(LockFile::acquire(path));  // released when the holder exited
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

TEST_F(Files, LockFileRefusesSymlink) {
  // The target is an ordinary file, so only the link can cause the refusal.
  put(dir_ / "real", "");
  fs::create_symlink(dir_ / "real", dir_ / "instance.lock");
  auto lock = LockFile::acquire(dir_ / "instance.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code, FileErrc::kSymlink);
}

}  // namespace
}  // namespace corvane::common::files
