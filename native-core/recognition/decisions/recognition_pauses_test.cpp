/*
 * Tests the pause keys, the choice of the latest pause in force, the limits on recording, and the
 * file behind them. The time is a fixed number passed to each call, so no test waits for a pause
 * to run out. Tests that need no file load with no path; the others work in a temporary directory
 * and compare the file's exact text.
 */
#include "native-core/recognition/decisions/recognition_pauses.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/common/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::recognition_pauses {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kNow = 1'700'000'000;
const std::optional<std::string> kUser = "user-1";
const std::optional<std::string> kNobody;

// Binary mode keeps the bytes as they are, so comparisons cover the exact content.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RecognitionPauses, Keys) {
  EXPECT_EQ(key(true, kNobody, false), "global:all");
  EXPECT_EQ(key(true, kUser, true), "global:background");
  EXPECT_EQ(key(false, kUser, false), "account:all:" + common::sha256_hex("user-1"));
  EXPECT_EQ(key(false, kUser, true), "account:background:" + common::sha256_hex("user-1"));
  EXPECT_EQ(key(false, kNobody, true), std::nullopt);
  EXPECT_EQ(path_beside("/data/recognition.sqlite"), fs::path("/data/recognition-pauses.json"));
}

TEST(RecognitionPauses, ActivePausesByScopeAndBreadth) {
  auto pauses = Pauses::load(std::nullopt);
  // A background pause must hold back background requests and leave foreground ones alone.
  pauses.record(true, kNobody, true, kNow + 100, kNow);
  EXPECT_EQ(pauses.active(kNobody, true, kNow), kNow + 100);
  EXPECT_EQ(pauses.active(kNobody, false, kNow), std::nullopt);
  pauses.record(false, kUser, false, kNow + 300, kNow);
  // The account's pause ends at +300 and the global one at +100; the later end wins.
  EXPECT_EQ(pauses.active(kUser, true, kNow), kNow + 300);
  EXPECT_EQ(pauses.active(kUser, false, kNow), kNow + 300);
  EXPECT_EQ(pauses.active(std::string("user-2"), false, kNow), std::nullopt);
  pauses.record(true, kNobody, false, kNow + 200, kNow);
  // The other account's pause does not apply to user-2, which leaves the global ends +100 and
  // +200.
  EXPECT_EQ(pauses.active(std::string("user-2"), true, kNow), kNow + 200);
  EXPECT_EQ(pauses.active(kUser, false, kNow + 300), std::nullopt);  // strictly after now
}

TEST(RecognitionPauses, RecordingLimits) {
  auto pauses = Pauses::load(std::nullopt);
  // Three refusals in a row: an end equal to now, an end one second past the limit, and an account
  // pause without an account.
  pauses.record(true, kNobody, false, kNow, kNow);
  pauses.record(true, kNobody, false, kNow + kMaxPauseSeconds + 1, kNow);
  pauses.record(false, kNobody, false, kNow + 10, kNow);
  EXPECT_TRUE(pauses.pauses().empty());
  // Exactly the maximum length is still accepted.
  pauses.record(true, kNobody, false, kNow + kMaxPauseSeconds, kNow);
  EXPECT_EQ(pauses.active(kNobody, false, kNow), kNow + kMaxPauseSeconds);

  // 64 live pauses: a new key is dropped, an existing one is replaced; expired ones make room.
  auto full = Pauses::load(std::nullopt);
  for (int i = 0; i < 64; ++i) full.record(false, "user" + std::to_string(i), false, kNow + 10, kNow);
  full.record(false, std::string("newcomer"), false, kNow + 10, kNow);
  EXPECT_EQ(full.active(std::string("newcomer"), false, kNow), std::nullopt);
  full.record(false, std::string("user3"), false, kNow + 50, kNow);
  EXPECT_EQ(full.active(std::string("user3"), false, kNow), kNow + 50);
  EXPECT_EQ(full.pauses().size(), 64u);
  // Ten seconds later the 63 pauses ending at +10 have expired, as an end equal to now no longer
  // counts. Only user3, ending at +50, is left, and the newcomer makes two.
  full.record(false, std::string("newcomer"), false, kNow + 60, kNow + 10);
  EXPECT_EQ(full.active(std::string("newcomer"), false, kNow + 10), kNow + 60);
  EXPECT_EQ(full.pauses().size(), 2u);
}

TEST(RecognitionPauses, PersistsAcrossLoads) {
  test::TempDir dir;
  const auto path = dir / "recognition-pauses.json";
  auto pauses = Pauses::load(path);
  EXPECT_TRUE(pauses.persist());
  pauses.record(true, kNobody, true, kNow + 100, kNow);
  pauses.record(false, kUser, false, kNow + 200, kNow);
  // The map is sorted by key, so the account entry comes before the global one whatever the order
  // of recording.
  EXPECT_EQ(read(path), R"({"version":1,"pauses":{"account:all:)" + common::sha256_hex("user-1") +
                            R"(":1700000200,"global:background":1700000100}})");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const auto again = Pauses::load(path);
  EXPECT_EQ(again.pauses(), pauses.pauses());

  // The same pause again is not written again.
  fs::remove(path);
  // The file was deleted first, so any write would show by bringing it back.
  pauses.record(true, kNobody, true, kNow + 100, kNow);
  EXPECT_FALSE(fs::exists(path));
  // An empty directory also shows that the earlier saves left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 0);
}

TEST(RecognitionPauses, InvalidFilesAreNeitherUsedNorOverwritten) {
  std::string many = R"({"version":1,"pauses":{)";
  // 65 entries are one more than kMaxPauses but far below the byte limit, so it is the count check
  // in load that refuses this text.
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":1800000000");
  many += "}}";
  const std::string bad[] = {
      R"({"version":2,"pauses":{}})",
      R"({"version":1,"pauses":{},"extra":0})",
      R"({"version":1})",
      R"({"version":1,"pauses":{"global:all":-1}})",
      R"({"version":1,"version":1,"pauses":{}})",
      R"({"pauses":{},"version":"1"})",
      "not json",
      many,
  };
  for (const std::string& text : bad) {
    test::TempDir dir;
    const auto path = dir / "recognition-pauses.json";
    std::ofstream(path) << text;
    auto pauses = Pauses::load(path);
    EXPECT_TRUE(pauses.pauses().empty()) << text;
    EXPECT_FALSE(pauses.persist()) << text;
    // With persist_ false, record still changes the map but must not reach save.
    pauses.record(true, kNobody, false, kNow + 10, kNow);
    EXPECT_EQ(pauses.active(kNobody, false, kNow), kNow + 10);  // applies in memory
    EXPECT_EQ(read(path), text);
  }
  // Members in another order are read all the same.
  EXPECT_EQ(parse(R"({"pauses":{"global:all":5},"version":1})"),
            (std::map<std::string, uint64_t>{{"global:all", 5}}));
}

TEST(RecognitionPauses, UnwritableFileKeepsThePauseInMemory) {
  test::TempDir dir;
  // The missing directory makes loading report a file not found, which leaves saving allowed; the
  // failure comes only with the write.
  const auto path = dir / "missing-directory" / "recognition-pauses.json";
  auto pauses = Pauses::load(path);
  EXPECT_TRUE(pauses.persist());
  testing::internal::CaptureStderr();
  pauses.record(true, kNobody, false, kNow + 10, kNow);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Recognition pause could not be saved; it applies until restart.\n");
  EXPECT_EQ(pauses.active(kNobody, false, kNow), kNow + 10);
}

}  // namespace
}  // namespace corvane::recognition_pauses
