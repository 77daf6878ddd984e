/*
 * Tests the app cache reader on files assembled in memory by the fixture builder, mostly once per
 * format. The first group passes bytes to parse and covers option selection, limits, and which
 * faults cost one app or the whole file. The SteamAppinfoFile group writes the same kind of bytes
 * to a temporary directory and goes through launch_records, to exercise the file checks and the
 * read window. Expected lists assume a build for Linux, where windows options count too.
 */
#include "native-core/recognition/launchers/steam_appinfo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/steam_appinfo_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::steam_appinfo {
namespace {

namespace fixture = test_support::appinfo;
using fixture::App;
using fixture::Entry;
using fixture::LaunchOption;

// The formats differ in record header size, and the last one also keeps its keys in a string
// table, so a test over all three covers both ways of reading a key.
const uint32_t kMagics[] = {kMagic27, kMagic28, kMagic29};

App game(uint32_t id, const std::string& name, std::vector<LaunchOption> launches,
         const std::string& type = "game") {
  return App{id, fixture::app_tree(name, type, launches), {}};
}

// Goes through parse, so no file or read window is involved.
std::vector<LaunchRecord> read(const std::vector<uint8_t>& bytes, Wanted wanted) {
  // A copy of exactly the file's length, so a read past its end is caught by the sanitizer.
  const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  return parse(exact, wanted);
}

// App 15 is left out on purpose, to serve as an unwanted one. The directory names never show up in
// results, since the reader looks only at the ids.
const Wanted kWanted{{10, "Game Ten"}, {20, "Game Twenty"}, {30, "Other"}};

// App 10 loses the option typed "option1" and app 20 the two whose platform is capitalised: app
// types match in any case, platform names only in lower case.
TEST(SteamAppinfo, FindsThisPlatformsDefaultLaunchOptionsOfWantedGamesInEveryFormat) {
  for (uint32_t magic : kMagics) {
    SCOPED_TRACE(magic);
    const auto bytes = fixture::file(magic, {game(10, "Ten",
                                                  {{"windows, linux", "Ten.app/Contents/MacOS/ten"},
                                                   {"linux", "ten-opt", "option1"},
                                                   {"windows", "ten-windows"}}),
                                             game(15, "Unwanted", {{"linux", "unwanted"}}),
                                             game(20, "Twenty",
                                                  {{"Linux", "twenty-caps"},
                                                   {"Windows", "twenty-windows-caps"},
                                                   {"linux", "twenty", ""}})});
    // Windows options run here too, through Proton.
    EXPECT_EQ(read(bytes, kWanted),
              (std::vector<LaunchRecord>{{"Ten.app/Contents/MacOS/ten", "Ten", 10},
                                         {"ten-windows", "Ten", 10},
                                         {"twenty", "Twenty", 20}}));
  }
}

TEST(SteamAppinfo, AppTypeMustBeGameInAnyCase) {
  const auto bytes = fixture::file(kMagic28, {game(10, "Tool", {{"linux", "tool"}}, "Tool"),
                                              game(20, "Caps", {{"linux", "caps"}}, "GAME")});
  EXPECT_EQ(read(bytes, kWanted), (std::vector<LaunchRecord>{{"caps", "Caps", 20}}));
}

// Eleven options are the fewest that tell text order from numeric order: key "10" sorts between
// "1" and "2", so exe10 comes third.
TEST(SteamAppinfo, LaunchOptionsFollowKeyOrder) {
  std::vector<LaunchOption> launches;
  for (int i = 0; i < 11; ++i) launches.push_back({"linux", "exe" + std::to_string(i)});
  const auto records = read(fixture::file(kMagic29, {game(10, "N", launches)}), kWanted);
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records[0].executable, "exe0");
  EXPECT_EQ(records[1].executable, "exe1");
  EXPECT_EQ(records[2].executable, "exe10");
  EXPECT_EQ(records[3].executable, "exe2");
}

// Each limit is tried on both sides: 160 and 161 bytes for the name, 1,024 and 1,025 for the
// executable. App 20's name holds a tab, so its record comes back unnamed, and C2 85 is the
// control U+0085 in UTF-8.
TEST(SteamAppinfo, NameAndExecutableRules) {
  const std::string long_name(161, 'n');
  const auto bytes =
      fixture::file(kMagic28, {game(10, long_name, {{"linux", "ok"}, {"linux", "bad\x01"}}),
                               game(20, "tab\there",
                                    {{"linux", std::string(1024, 'e')},
                                     {"linux", std::string(1025, 'e')},
                                     {"linux", "c1\xC2\x85"}}),
                               game(30, std::string(160, 'n'), {{"linux", ""}, {"linux", "x"}})});
  EXPECT_EQ(read(bytes, kWanted),
            (std::vector<LaunchRecord>{{"ok", std::nullopt, 10},
                                       {std::string(1024, 'e'), std::nullopt, 20},
                                       {"x", std::string(160, 'n'), 30}}));
}

// Ids 10 and 30 each occur twice, which is allowed: every record is decoded by itself. Only the
// last one is sound, and reaching it shows that the four faulty blocks before it did not stop the
// walk.
TEST(SteamAppinfo, ContentFaultsSkipOnlyTheirApp) {
  auto duplicate = game(10, "Dup", {{"linux", "dup"}});
  // The two keys differ only in case, so they collide once lowered. They sit directly in appinfo,
  // where read_object finds the repeat.
  duplicate.tree[0].children.push_back(Entry::string("Name", "a"));
  duplicate.tree[0].children.push_back(Entry::string("name", "b"));
  auto type5 = game(20, "Type five", {{"linux", "five"}});
  type5.tree[0].children.push_back(Entry::number32("bad", 0, 5));
  // Branches the launch options do not live in are checked all the same.
  auto deep_duplicate = game(30, "Deep dup", {{"linux", "deep"}});
  // The reader only skims "depots", so this repeat and the bad type below must be caught by skim
  // instead.
  deep_duplicate.tree[0].children.push_back(Entry::object(
      "depots", {Entry::object("1", {Entry::number32("Size", 1), Entry::number32("size", 2)})}));
  auto deep_type5 = game(10, "Deep five", {{"linux", "deep5"}});
  deep_type5.tree[0].children.push_back(Entry::object("depots", {Entry::number32("bad", 0, 5)}));
  for (uint32_t magic : kMagics) {
    const auto bytes = fixture::file(
        magic, {duplicate, type5, deep_duplicate, deep_type5, game(30, "Fine", {{"linux", "f"}})});
    EXPECT_EQ(read(bytes, kWanted), (std::vector<LaunchRecord>{{"f", "Fine", 30}})) << magic;
  }
}

TEST(SteamAppinfo, BlockMustBeConsumedExactly) {
  auto bytes = fixture::file(kMagic28, {game(10, "N", {{"linux", "x"}})});
  auto block = fixture::block(fixture::app_tree("N", "game", {{"linux", "x"}}));
  // The object is complete before this byte, so decoding succeeds and only the comparison of the
  // position with the block's size rejects the app.
  block.push_back(8);  // one byte after the block's end
  const App padded{10, {}, block};
  EXPECT_TRUE(read(fixture::file(kMagic28, {padded}), kWanted).empty());
  EXPECT_EQ(read(bytes, kWanted).size(), 1u);
}

// Filler goes straight into appinfo under distinct keys, so each entry adds one node and none is a
// duplicate.
App with_filler(uint32_t id, std::size_t entries, std::vector<Entry> extra = {}) {
  App app = game(id, "N", {{"linux", "x"}});
  for (std::size_t i = 0; i < entries; ++i) {
    app.tree[0].children.push_back(Entry::number32("f" + std::to_string(i), 1));
  }
  for (auto& e : extra) app.tree[0].children.push_back(std::move(e));
  return app;
}

TEST(SteamAppinfo, DecodingLimits) {
  // The base tree has 12 entries; filler brings an app to exactly 50,000 or one more.
  const std::size_t base = 12;
  Entry deep = Entry::number32("leaf", 1);
  for (int level = 0; level < 15; ++level) deep = Entry::object("d", {deep});
  Entry deeper = Entry::object("d", {deep});
  for (uint32_t magic : kMagics) {
    SCOPED_TRACE(magic);
    const auto limits = [&](App app) { return read(fixture::file(magic, {app}), kWanted).size(); };
    // 49,988 fillers and the base make 50,000 nodes, the last count accepted; the next line adds
    // one more.
    EXPECT_EQ(limits(with_filler(10, 50'000 - base)), 1u);
    EXPECT_EQ(limits(with_filler(10, 50'001 - base)), 0u);
    // appinfo is at depth 1; 15 more levels reach depth 16, 16 more go past it.
    EXPECT_EQ(limits(with_filler(10, 0, {deep})), 1u);
    EXPECT_EQ(limits(with_filler(10, 0, {deeper})), 0u);
    EXPECT_EQ(limits(with_filler(10, 0, {Entry::number32(std::string(256, 'k'), 1)})), 1u);
    EXPECT_EQ(limits(with_filler(10, 0, {Entry::number32(std::string(257, 'k'), 1)})), 0u);
    EXPECT_EQ(limits(with_filler(10, 0, {Entry::number32("", 1)})), 0u);
    EXPECT_EQ(limits(with_filler(10, 0, {Entry::number32("k\x7F", 1)})), 0u);
    EXPECT_EQ(limits(with_filler(10, 0, {Entry::string("s", std::string(65'536, 's'))})), 1u);
    EXPECT_EQ(limits(with_filler(10, 0, {Entry::string("s", std::string(65'537, 's'))})), 0u);
    // C3 opens a two-byte sequence, but 28 is no continuation byte, so the value is not valid
    // UTF-8.
    EXPECT_EQ(limits(with_filler(10, 0, {Entry::string("s", "\xC3\x28")})), 0u);
    EXPECT_EQ(limits(with_filler(10, 0, {Entry::number64("q", 1, 10)})), 1u);
  }
}

TEST(SteamAppinfo, OversizedWantedAppIsSkippedOthersStillRead) {
  App big = with_filler(10, 0, {Entry::string("blob", std::string(60'000, 'b'))});
  // 53 strings of 60,000 bytes make at least 3,180,000 bytes, over the 2,097,152 allowed for a
  // record, while each string stays below its own limit of 65,536. Only the record size can
  // therefore be what drops the app.
  for (int i = 0; i < 52; ++i) {
    big.tree[0].children.push_back(
        Entry::string("b" + std::to_string(i), std::string(60'000, 'b')));
  }
  const auto bytes = fixture::file(kMagic28, {big, game(20, "Small", {{"linux", "s"}})});
  ASSERT_GT(bytes.size(), 3'000'000u);
  EXPECT_EQ(read(bytes, kWanted), (std::vector<LaunchRecord>{{"s", "Small", 20}}));
}

TEST(SteamAppinfo, FramingFaultsRefuseTheWholeFile) {
  const std::vector<App> apps{game(10, "Ten", {{"linux", "ten"}}),
                              game(20, "Twenty", {{"linux", "twenty"}})};
  for (uint32_t magic : kMagics) {
    SCOPED_TRACE(magic);
    const std::size_t records = magic == kMagic29 ? 16 : 8;
    const auto good = fixture::file(magic, apps);
    ASSERT_EQ(read(good, kWanted).size(), 2u);

    // A record size smaller than its header.
    auto small = good;
    const uint32_t header = magic == kMagic27 ? 40 : 60;
    // The size field follows the record's four-byte app id.
    const std::size_t size_at = records + 4;
    // One byte less than the header, 39 or 59; clearing the other three bytes keeps the
    // little-endian value that small.
    small[size_at] = static_cast<uint8_t>(header - 1);
    small[size_at + 1] = small[size_at + 2] = small[size_at + 3] = 0;
    EXPECT_TRUE(read(small, kWanted).empty());

    // A record size running past the records' end.
    auto large = good;
    large[size_at + 3] = 0x7F;
    EXPECT_TRUE(read(large, kWanted).empty());

    // No app id 0 before the end.
    EXPECT_TRUE(read(fixture::file(magic, apps, false), kWanted).empty());

    // An unknown magic.
    auto magic_bad = good;
    magic_bad[0] ^= 0xFF;
    EXPECT_TRUE(read(magic_bad, kWanted).empty());
  }
}

TEST(SteamAppinfo, StringTableFraming) {
  const auto good = fixture::file(kMagic29, {game(10, "Ten", {{"linux", "ten"}})});
  const auto set_offset = [](std::vector<uint8_t> bytes, uint64_t offset) {
    // The offset is a little-endian 64-bit value in bytes 8 to 15 of the file.
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(offset >> (8 * i));
    return bytes;
  };
  uint64_t offset = 0;
  for (int i = 0; i < 8; ++i) offset |= static_cast<uint64_t>(good[8 + i]) << (8 * i);
  // An offset of 15 would lie inside the 16-byte file header, while the next two point at the end
  // of the file and far beyond it.
  EXPECT_TRUE(read(set_offset(good, 15), kWanted).empty());
  EXPECT_TRUE(read(set_offset(good, good.size()), kWanted).empty());
  EXPECT_TRUE(read(set_offset(good, ~uint64_t{0}), kWanted).empty());
  // One byte on, the count is made of three bytes of the old count and the first byte of the first
  // string. That byte becomes the highest one, so any value but zero gives at least 16,777,216
  // strings, over the limit.
  EXPECT_TRUE(read(set_offset(good, offset + 1), kWanted).empty());
  auto trailing = good;
  trailing.push_back('x');
  EXPECT_TRUE(read(trailing, kWanted).empty());
  // A key index past the table's count skips only that app.
  auto bad_index = good;
  // 16 bytes of file header, 8 of app id and size, 60 of record header and 1 type byte lead to
  // offset 85, the low byte of the index. With 0xFF there the index is at least 255, more than
  // this small table holds.
  bad_index[16 + 8 + 60 + 1] = 0xFF;  // first key index of the first record
  EXPECT_TRUE(read(bad_index, kWanted).empty());
  EXPECT_EQ(read(good, kWanted).size(), 1u);
}

TEST(SteamAppinfo, StringTableCountLimit) {
  for (uint32_t count : {500'000u, 500'001u}) {
    auto bytes = fixture::file(kMagic29, {game(10, "Ten", {{"linux", "ten"}})});
    uint64_t offset = 0;
    for (int i = 0; i < 8; ++i) offset |= static_cast<uint64_t>(bytes[8 + i]) << (8 * i);
    const uint32_t used = bytes[offset] | bytes[offset + 1] << 8;
    // Pads the table with one-letter strings up to the wanted count. Repeats are allowed there,
    // and about a million bytes stay far below the table's size limit, so the count alone decides.
    for (uint32_t i = used; i < count; ++i) {
      bytes.push_back('s');
      bytes.push_back(0);
    }
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(count >> (8 * i));
    EXPECT_EQ(read(bytes, kWanted).size(), count == 500'000u ? 1u : 0u) << count;
  }
}

// Every prefix of a valid file lacks the end marker or the string table's end, so none
// yields a record, and none is read past its end.
TEST(SteamAppinfo, EveryTruncationGivesNoRecords) {
  for (uint32_t magic : kMagics) {
    const auto bytes = fixture::file(magic, {game(10, "Ten", {{"linux", "ten"}, {"linux", "t2"}}),
                                             game(20, "Twenty", {{"linux,windows", "tw"}})});
    ASSERT_EQ(read(bytes, kWanted).size(), 3u);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // A vector of exactly the cut length, for the same reason as in read.
      const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + cut);
      EXPECT_TRUE(parse(prefix, kWanted).empty()) << "magic " << magic << " cut " << cut;
    }
  }
}

// Corrupting any single byte may change the answer but never reads out of bounds.
TEST(SteamAppinfo, CorruptBytesAreSurvived) {
  for (uint32_t magic : kMagics) {
    const auto bytes = fixture::file(
        magic, {game(10, "Ten", {{"linux", "ten"}}), game(20, "Twenty", {{"linux", "tw"}})});
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      // 0, 1 and 8 are the object, string and end types and 5 is a type the reader refuses. 0x80
      // and 0xFF cannot stand alone in UTF-8, and they make sizes, offsets and indexes large.
      for (uint8_t value :
           {uint8_t{0}, uint8_t{1}, uint8_t{5}, uint8_t{8}, uint8_t{0x80}, uint8_t{0xFF}}) {
        auto copy = bytes;
        copy[at] = value;
        // The two apps carry one launch option each, so two records are the most to expect.
        EXPECT_LE(parse(copy, kWanted).size(), 2u);
      }
    }
  }
}

class SteamAppinfoFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed on. Writing to an existing name replaces its contents.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  test::TempDir dir_;
};

TEST_F(SteamAppinfoFile, ReadsRegularFilesOnly) {
  const auto bytes = fixture::file(kMagic28, {game(10, "Ten", {{"linux", "ten"}})});
  const auto path = write("appinfo.vdf", bytes);
  EXPECT_EQ(launch_records(path, kWanted).size(), 1u);
  EXPECT_TRUE(launch_records(dir_ / "missing.vdf", kWanted).empty());

  std::filesystem::create_symlink(path, dir_ / "link.vdf");
  // The link leads to a file that was just read successfully, so the refusal is due to the link
  // alone.
  EXPECT_TRUE(launch_records(dir_ / "link.vdf", kWanted).empty());

  // A FIFO without a writer would block a plain open; it must be refused at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.vdf").c_str(), 0600), 0);
  EXPECT_TRUE(launch_records(dir_ / "fifo.vdf", kWanted).empty());
  EXPECT_TRUE(launch_records(dir_.path(), kWanted).empty());
}

// The file reader walks the records through a window; every cut of the file is refused as the
// whole-buffer parse refuses it.
TEST_F(SteamAppinfoFile, EveryTruncatedFileGivesNoRecords) {
  for (uint32_t magic : kMagics) {
    const auto bytes = fixture::file(magic, {game(10, "Ten", {{"linux", "ten"}, {"linux", "t2"}}),
                                             game(20, "Twenty", {{"linux,windows", "tw"}})});
    const auto path = write("appinfo.vdf", bytes);
    ASSERT_EQ(launch_records(path, kWanted).size(), 3u);
    // Counts down because truncate can only shorten the file by cutting; growing it again would
    // add zeros instead of the lost bytes. The test comes before the decrement, so cuts run from
    // size - 1 to 0.
    for (std::size_t cut = bytes.size(); cut-- > 0;) {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
      EXPECT_TRUE(launch_records(path, kWanted).empty()) << "magic " << magic << " cut " << cut;
    }
  }
}

// Records that straddle the reader's window, or are larger than it, read as in memory.
TEST_F(SteamAppinfoFile, RecordsAcrossAndBeyondTheReadWindowAreDecoded) {
  auto padded = [](App app, std::size_t entries) {
    std::vector<Entry> filler;
    for (std::size_t i = 0; i < entries; ++i) {
      filler.push_back(Entry::string("f" + std::to_string(i), std::string(1000, 'x')));
    }
    app.tree[0].children.push_back(Entry::object("filler", std::move(filler)));
    return app;
  };
  for (uint32_t magic : kMagics) {
    SCOPED_TRACE(magic);
    // The window holds 1,048,576 bytes. The skipped record takes up about 900,000, so the next
    // one, about 300,000 long, crosses the window's end. The last has about 1,500,000: more than a
    // window, yet below the record limit, so it takes the separate large buffer.
    const auto bytes = fixture::file(magic, {padded(game(5, "Skipped", {{"linux", "five"}}), 900),
                                             padded(game(10, "Ten", {{"linux", "ten"}}), 300),
                                             padded(game(20, "Twenty", {{"linux", "tw"}}), 1500)});
    const auto records = launch_records(write("big.vdf", bytes), kWanted);
    // The in-memory parse serves as the reference, so a slip in the window handling shows up as a
    // difference.
    EXPECT_EQ(records, read(bytes, kWanted));
    EXPECT_EQ(records.size(), 2u);
  }
}

// The padding is part of the file when it is opened, so the size check at the end of the walk
// still passes. A format with a string table would not do here, because its table has to end with
// the file.
TEST_F(SteamAppinfoFile, SizeLimitIsInclusive) {
  // Trailing zeros after the end marker are not read as records, so sparse padding is enough.
  const auto bytes = fixture::file(kMagic28, {game(10, "Ten", {{"linux", "ten"}})});
  const auto path = write("appinfo.vdf", bytes);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxFileBytes)), 0);
  EXPECT_EQ(launch_records(path, kWanted).size(), 1u);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxFileBytes + 1)), 0);
  EXPECT_TRUE(launch_records(path, kWanted).empty());
}

}  // namespace
}  // namespace corvane::steam_appinfo
