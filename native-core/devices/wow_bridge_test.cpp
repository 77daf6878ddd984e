/*
 * Exercises the step bridge against a real directory tree: parsing the manifest, the exact payload
 * line, the lock, layout checks and replacement of payload files. The fixture builds a fresh addon
 * directory with three slots for each test, and the tests open a Publisher on it, publish made-up
 * snapshots and read the slot files back from disk. Layout tests break one thing at a time and put
 * it back before the next check, so their steps depend on order. On x86-64 Linux a last test kills
 * a publishing child process through ptrace to see what an interrupted write leaves.
 */
#include "native-core/devices/wow_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace corvane::wow_bridge {

// Publisher names this struct as a friend in its own namespace, so it has to stay outside the
// unnamed namespace below, or the friend declaration would refer to a different type.
struct PublisherTestAccess {
  static void set_sequence(Publisher& p, std::uint64_t sequence) { p.sequence_ = sequence; }
};

namespace {

namespace fs = std::filesystem;

// A valid manifest that the fixture tests rely on: three slots, a 5 second interval and a 15
// second stale time. Changing a number here also changes the slot loop in SetUp and the freshness
// checks.
constexpr const char* kManifest =
    R"({"schemaVersion":1,"slots":3,"intervalSeconds":5,"staleSeconds":15,"interface":110200})";

// Gives an empty string when the file cannot be opened, so a missing payload shows up as a text
// mismatch.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Owns one temporary tree per test: the addon directory and its slot directories are siblings
// under root_, which TearDown removes whole.
class StepBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is resolved first because open() refuses a symbolic link in any
    // ancestor; on a system where it is itself a link, each open would fail. mkdtemp fills in the
    // X characters in place, so it needs a writable string.
    std::string pattern = (fs::canonical(fs::temp_directory_path()) / "bridge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    addon_ = root_ / "CorvaneMolvend";
    fs::create_directory(addon_);
    write(addon_ / "step-bridge-manifest.json", kManifest);
    for (int slot = 1; slot <= 3; ++slot) {
      fs::create_directory(root_ / slot_directory_name(slot));
      // The placeholder text lets a test tell a slot that was never published from one that was
      // rewritten.
      write(payload(slot), "-- generated\n");
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path payload(std::uint32_t slot) const {
    return root_ / slot_directory_name(slot) / "Payload.lua";
  }
  // Returns the refusal text, or an empty string when the open succeeds. The publisher is local,
  // so a successful open releases its lock before this returns and does not disturb the next one.
  std::string open_error() {
    auto publisher = Publisher::open(addon_);
    return publisher ? "" : publisher.error();
  }

  fs::path root_;
  fs::path addon_;
};

// Builds a Live snapshot with steps present. The age and the observation time are set separately
// because the tests vary each of them on its own.
walking_pad::Snapshot live(std::uint64_t generation, std::uint64_t steps, std::uint64_t observed,
                           std::uint64_t age) {
  walking_pad::Snapshot s;
  s.phase = devices::DevicePhase::Live;
  s.steps = steps;
  s.age = age;
  s.observed_at = observed;
  s.generation = generation;
  return s;
}

TEST(StepBridgeManifest, AcceptsOnlyTheGeneratorsShapeAndValues) {
  // Values are passed as raw text so that a row can hold something that is not a plain integer,
  // such as 3.0 or a quoted 3.
  auto manifest = [](std::string schema, std::string slots, std::string interval, std::string stale,
                     std::string interface) {
    return R"({"schemaVersion":)" + schema + R"(,"slots":)" + slots + R"(,"intervalSeconds":)" +
           interval + R"(,"staleSeconds":)" + stale + R"(,"interface":)" + interface + "}";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string invalid = "Invalid step bridge manifest.";
  const std::string unsupported = "Unsupported step bridge manifest.";
  // The accepted rows pair the stale time with three times the interval, but with no less than 15:
  // 6 goes with 18, 30 with 90, and 1 with 15. The other rows sit just outside a limit, and the 31
  // and 93 row keeps the triple so that only the interval is out of range. A value of the wrong
  // type or width is invalid, while a readable number outside its range is unsupported.
  const Case cases[] = {
      {manifest("1", "3", "5", "15", "110200"), ""},
      {manifest("1", "1", "6", "18", "10000"), ""},
      {manifest("1", "3600", "30", "90", "999999"), ""},
      {manifest("1", "3", "1", "15", "110200"), ""},
      {manifest("1", "3", "5", "16", "110200"), unsupported},
      {manifest("1", "0", "5", "15", "110200"), unsupported},
      {manifest("1", "3601", "5", "15", "110200"), unsupported},
      {manifest("1", "3", "0", "15", "110200"), unsupported},
      {manifest("1", "3", "31", "93", "110200"), unsupported},
      {manifest("1", "3", "5", "15", "9999"), unsupported},
      {manifest("1", "3", "5", "15", "1000000"), unsupported},
      {manifest("2", "3", "5", "15", "110200"), unsupported},
      {manifest("256", "3", "5", "15", "110200"), invalid},  // not an 8-bit number at all
      {manifest("1", "-1", "5", "15", "110200"), invalid},
      {manifest("1", "3.0", "5", "15", "110200"), invalid},
      {manifest("1", "\"3\"", "5", "15", "110200"), invalid},
      {R"({"schemaVersion":1,"slots":3,"intervalSeconds":5,"staleSeconds":15})", invalid},
      {R"({"schemaVersion":1,"slots":3,"intervalSeconds":5,"staleSeconds":15,"interface":110200,"x":1})",
       invalid},
      {R"({"schemaVersion":1,"schemaVersion":1,"slots":3,"intervalSeconds":5,"staleSeconds":15,"interface":110200})",
       invalid},
      {"[1]", invalid},
      {"", invalid},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text);
    EXPECT_EQ(parsed ? "" : parsed.error(), c.error) << c.text;
  }
}

TEST(StepBridgePayload, IsExactlyOneLuaLine) {
  EXPECT_EQ(payload_text(2, "00ff", 7, 1700000000, 1234, true),
            "CorvaneMolvend.Receive({ schemaVersion = 1, source = \"kingsmith-wilink\", slot = 2, "
            "run = \"00ff\", sequence = 7, observedAt = 1700000000, steps = 1234, available = true "
            "})\n");
  EXPECT_EQ(slot_directory_name(12), "CorvaneMolvendSlot0012");
}

TEST_F(StepBridge, PublishesTheSameLineToEverySlotButItsNumber) {
  auto publisher = Publisher::open(addon_);
  ASSERT_TRUE(publisher) << publisher.error();
  EXPECT_EQ(publisher->slot_count(), 3u);
  EXPECT_EQ(publisher->interval_seconds(), 5u);
  EXPECT_EQ(publisher->stale_seconds(), 15u);
  EXPECT_EQ(publisher->interface(), 110200u);
  // Opening alone starts no run: the run id stays empty and the sequence zero until the first
  // publish.
  EXPECT_EQ(publisher->sequence(), 0u);
  EXPECT_TRUE(publisher->run().empty());

  // The clock is two seconds past the observation, so the expected line below also proves that
  // observedAt carries the time of the reading and not the time of the publish.
  ASSERT_TRUE(publisher->publish(live(7, 1234, 1'700'000'000, 2), 1'700'000'002));
  const std::string run = publisher->run();
  ASSERT_EQ(run.size(), 32u);
  EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (std::uint32_t slot = 1; slot <= 3; ++slot) {
    EXPECT_EQ(read(payload(slot)),
              "CorvaneMolvend.Receive({ schemaVersion = 1, source = \"kingsmith-wilink\", slot = " +
                  std::to_string(slot) + ", run = \"" + run +
                  "\", sequence = 1, observedAt = 1700000000, steps = 1234, available = true })\n");
    struct stat st;
    ASSERT_EQ(::stat(payload(slot).c_str(), &st), 0);
    // SetUp created these files without choosing a mode, so owner-only access must come from the
    // publish.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  for (const auto& entry : fs::directory_iterator(root_ / slot_directory_name(1))) {
    EXPECT_EQ(entry.path().filename(), "Payload.lua");  // no temporary file left behind
  }
}

// A run id lasts as long as the snapshot's generation. Generation 7 published twice keeps its id
// and counts 1, 2; generation 8 gets a new id and starts again at 1.
TEST_F(StepBridge, RunsFollowTheSnapshotGeneration) {
  auto publisher = Publisher::open(addon_);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(publisher->publish(live(7, 1, 100, 0), 100));
  const std::string first = publisher->run();
  EXPECT_EQ(publisher->sequence(), 1u);
  EXPECT_EQ(publisher->run_generation(), 7u);
  ASSERT_TRUE(publisher->publish(live(7, 2, 101, 0), 101));
  EXPECT_EQ(publisher->run(), first);
  EXPECT_EQ(publisher->sequence(), 2u);
  ASSERT_TRUE(publisher->publish(live(8, 0, 102, 0), 102));
  EXPECT_NE(publisher->run(), first);
  EXPECT_EQ(publisher->sequence(), 1u);

  // Jumps close to the limit instead of publishing a billion times. The next publish uses
  // 1000000000, the last number allowed, and the one after it is refused until a new generation
  // resets the count.
  PublisherTestAccess::set_sequence(*publisher, 999'999'999);
  ASSERT_TRUE(publisher->publish(live(8, 0, 102, 0), 102));
  EXPECT_EQ(publisher->sequence(), 1'000'000'000u);
  EXPECT_NE(read(payload(1)).find("sequence = 1000000000,"), std::string::npos);
  auto exhausted = publisher->publish(live(8, 0, 102, 0), 102);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "Step publisher sequence exhausted.");
  EXPECT_TRUE(publisher->publish(live(9, 0, 102, 0), 102));
  EXPECT_EQ(publisher->sequence(), 1u);
}

TEST_F(StepBridge, OffersStepsAsAvailableOnlyWhileFreshAndLive) {
  auto publisher = Publisher::open(addon_);
  ASSERT_TRUE(publisher);
  // Publishes and cuts slot 1's line down to the part from observedAt to the closing brace, which
  // leaves out the run id and the sequence that differ between calls.
  auto line = [&](const walking_pad::Snapshot& s, std::uint64_t now) {
    EXPECT_TRUE(publisher->publish(s, now));
    std::string text = read(payload(1));
    auto from = text.find("observedAt");
    return text.substr(from, text.find(" })") - from);
  };
  // With the age held at 2, the gap between the clock and the observation decides: 2 and 4 seconds
  // are still available, 5 is not.
  EXPECT_EQ(line(live(1, 1234, 1000, 2), 1002),
            "observedAt = 1000, steps = 1234, available = true");
  EXPECT_EQ(line(live(1, 1234, 1000, 2), 1004),
            "observedAt = 1000, steps = 1234, available = true");
  EXPECT_EQ(line(live(1, 1234, 1000, 2), 1005),
            "observedAt = 1000, steps = 1234, available = false");
  EXPECT_EQ(line(live(1, 1234, 1000, 2), 999),  // an observation from the future
            "observedAt = 1000, steps = 1234, available = false");
  // Here the clock equals the observation time, so the age of 15 alone makes the steps
  // unavailable.
  EXPECT_EQ(line(live(1, 1234, 1000, 15), 1000),
            "observedAt = 1000, steps = 1234, available = false");

  walking_pad::Snapshot never;  // connected, nothing read yet
  never.phase = devices::DevicePhase::Waiting;
  // Without an observation time the line carries the publish time, 2000, and zero steps.
  EXPECT_EQ(line(never, 2000), "observedAt = 2000, steps = 0, available = false");

  walking_pad::Snapshot stale = live(1, 0, 1000, 6);
  stale.phase = devices::DevicePhase::Stale;
  stale.steps.reset();
  // A stale snapshot keeps its real observation time, but its missing step count is written as 0.
  EXPECT_EQ(line(stale, 1001), "observedAt = 1000, steps = 0, available = false");
}

TEST_F(StepBridge, ASecondPublisherIsRefusedWhileTheFirstLives) {
  auto first = Publisher::open(addon_);
  ASSERT_TRUE(first);
  EXPECT_EQ(open_error(), "Another step publisher owns this addon directory.");
  // Moving must hand the lock over: the directory stays owned although the first object is now
  // empty, and it is freed when the last holder goes out of scope.
  Publisher moved = std::move(*first);
  EXPECT_EQ(open_error(), "Another step publisher owns this addon directory.");
  { Publisher gone = std::move(moved); }
  EXPECT_EQ(open_error(), "");
  // The lock file outlives its owner, so finding it on disk does not mean that a publisher is
  // running.
  EXPECT_TRUE(fs::exists(addon_ / ".corvane-step-publisher.lock"));
}

TEST_F(StepBridge, RefusesLayoutsItDidNotGenerate) {
  const std::string missing = "A step bridge path is missing.";
  const std::string symlinked = "Symlinked step bridge paths are not supported.";

  fs::rename(addon_, root_ / "corvanemolvend");
  // The content is still complete here; only the spelling of the directory name differs, and the
  // name must match exactly.
  EXPECT_EQ(Publisher::open(root_ / "corvanemolvend").error(),
            "Select a generated CorvaneMolvend addon directory.");
  fs::rename(root_ / "corvanemolvend", addon_);
  // This directory does not exist, yet the answer is about its name, so the name is checked before
  // the path.
  EXPECT_EQ(Publisher::open(root_ / "Other").error(),
            "Select a generated CorvaneMolvend addon directory.");
  EXPECT_EQ(Publisher::open("CorvaneMolvend").error(), missing);  // relative
  // A trailing slash leaves std::filesystem with an empty filename, so this open succeeds only if
  // the slash is dealt with before the name is compared.
  EXPECT_TRUE(Publisher::open(addon_.string() + "/"));

  // A link anywhere above the addon directory.
  fs::create_directory_symlink(root_, root_ / "linked");
  EXPECT_EQ(Publisher::open(root_ / "linked" / "CorvaneMolvend").error(), symlinked);

  // Slot 2's payload is in turn absent, a directory and a link to a valid payload, and each state
  // has its own refusal.
  fs::remove(payload(2));
  EXPECT_EQ(open_error(), missing);
  fs::create_directory(payload(2));
  EXPECT_EQ(open_error(), "A generated step bridge slot is missing.");
  fs::remove(payload(2));
  fs::create_symlink(payload(1), payload(2));
  EXPECT_EQ(open_error(), symlinked);
  fs::remove(payload(2));
  // An empty file is enough to restore the slot: the last open in this test succeeds with it.
  write(payload(2), "");

  const fs::path manifest = addon_ / "step-bridge-manifest.json";
  fs::remove(manifest);
  EXPECT_EQ(open_error(), missing);
  // Opening a FIFO for reading normally waits for a writer, so a plain blocking open would hang
  // the test here.
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  EXPECT_EQ(open_error(), "Cannot read the step bridge manifest.");  // and it does not block
  fs::remove(manifest);
  // Leading spaces are legal JSON and a valid manifest follows them, so the size of the file is
  // what gets it refused.
  write(manifest, std::string(70 * 1024, ' ') + kManifest);
  EXPECT_EQ(open_error(), "Cannot read the step bridge manifest.");
  write(manifest, R"({"schemaVersion":1})");
  EXPECT_EQ(open_error(), "Invalid step bridge manifest.");
  write(manifest, kManifest);

  // A dangling link in place of the lock file is neither followed nor created through.
  const fs::path lock = addon_ / ".corvane-step-publisher.lock";
  fs::remove(lock);  // left by the opens above
  fs::create_symlink(root_ / "elsewhere.lock", lock);
  EXPECT_EQ(open_error(), symlinked);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.lock"));
  fs::remove(lock);
  EXPECT_EQ(open_error(), "");
}

// The link is put in place after the open, so publish itself has to notice it. Slots are written
// in order and nothing is rolled back: slot 1 has the new steps, slot 3 keeps its placeholder, and
// the link's target is untouched.
TEST_F(StepBridge, ALinkedSlotStopsThePublishThere) {
  auto publisher = Publisher::open(addon_);
  ASSERT_TRUE(publisher);
  const fs::path outside = root_ / "outside.lua";
  write(outside, "-- not ours\n");
  fs::remove(payload(2));
  fs::create_symlink(outside, payload(2));

  auto result = publisher->publish(live(1, 5, 100, 0), 100);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Symlinked step bridge paths are not supported.");
  EXPECT_NE(read(payload(1)).find("steps = 5"), std::string::npos);
  EXPECT_EQ(read(payload(3)), "-- generated\n");
  EXPECT_EQ(read(outside), "-- not ours\n");
}

}  // namespace
}  // namespace corvane::wow_bridge

#if defined(__x86_64__)
namespace corvane::wow_bridge {
namespace {

// Runs a publish in a traced child and kills it when it asks for the rename: what a crash between
// writing and renaming leaves behind. Returns whether the payload was synced before that rename.
bool killed_before_rename(const fs::path& addon, const walking_pad::Snapshot& snapshot) {
  // The child asks to be traced and stops itself, which gives the parent a fixed point to set its
  // options before any publishing starts. The caller must not hold the addon's lock, because the
  // child opens its own publisher.
  const pid_t child = ::fork();
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    auto publisher = Publisher::open(addon);
    if (publisher) (void)publisher->publish(snapshot, *snapshot.observed_at + 1);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);  // the child's own stop
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool synced = false;
  // PTRACE_SYSCALL stops the child both on entering and on leaving a system call, and this flag
  // tells the two apart. The first such stop after the child's SIGSTOP is an entry.
  bool entering = true;
  for (;;) {
    // The null signal argument discards the signal that stopped the child, so its SIGSTOP does not
    // hold it again.
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) break;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
    // PTRACE_O_TRACESYSGOOD adds 0x80 to the signal of system call stops. Other stops are skipped
    // without flipping the flag, or entries and exits would be swapped from then on.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    if (entering) {
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, child, nullptr, &regs);
      const auto call = static_cast<long>(regs.orig_rax);
      if (call == SYS_fsync || call == SYS_fdatasync) synced = true;
      // The C library may use any of these three calls. At the entry stop the kernel has not yet
      // carried out the rename, so killing the child now leaves the target file as it was.
      if (call == SYS_rename || call == SYS_renameat || call == SYS_renameat2) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return synced;
      }
    }
    entering = !entering;
  }
  // Reached when the child ends without renaming, for instance because its open was refused.
  ADD_FAILURE() << "the publisher never renamed";
  return synced;
}

TEST_F(StepBridge, AWriterKilledBeforeTheRenameLeavesThePreviousPayloadWhole) {
  {
    // The inner scope releases the lock before the child process tries to take it.
    auto publisher = Publisher::open(addon_);
    ASSERT_TRUE(publisher) << publisher.error();
    ASSERT_TRUE(publisher->publish(live(7, 1234, 1'700'000'000, 2), 1'700'000'002));
  }
  const std::string previous = read(payload(1));

  EXPECT_TRUE(killed_before_rename(addon_, live(8, 99, 1'700'000'010, 1)))
      << "the new payload must reach the disk before it replaces the old one";
  EXPECT_EQ(read(payload(1)), previous);

  // The next publisher writes over whatever the killed one left.
  auto publisher = Publisher::open(addon_);
  // The killed child ran no destructor, so this also shows that its lock ended with the process.
  ASSERT_TRUE(publisher) << publisher.error();
  ASSERT_TRUE(publisher->publish(live(9, 5, 1'700'000'020, 1), 1'700'000'021));
  EXPECT_NE(read(payload(1)).find("steps = 5,"), std::string::npos);
}

}  // namespace
}  // namespace corvane::wow_bridge
#endif
