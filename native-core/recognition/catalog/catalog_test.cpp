/*
 * Exercises the catalogue from normalisation up to the Catalog that holds an installed index, by
 * way of index building, lookups and the JSON document. Most tests build a small Payload with the
 * helpers below, make an Index of it and ask for matches, expecting nothing where two titles have
 * an equal claim to one key. Paths meant to match are given to an Index already in lower case with
 * forward slashes, while raw paths go through match_target or Catalog. Several inputs put the
 * telling byte around positions eight and sixteen, to try checks that may work in blocks.
 */
#include "native-core/recognition/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include "native-core/recognition/catalog/normalize.hpp"

namespace corvane::game_catalog {
namespace {

// Version 1 is what Index::build accepts; a test that needs a refusal changes the field
// afterwards.
Payload payload(std::vector<Entry> entries, std::vector<AliasGroup> aliases = {}) {
  return Payload{1, "test", 1'700'000'000, "Test data", std::move(entries), std::move(aliases)};
}

Entry windows(std::string name, std::string title, Kind kind = Kind::Game) {
  return Entry{Platform::Windows, std::move(name), std::move(title), kind};
}

Entry macos(std::string name, std::string title, Kind kind = Kind::Game) {
  return Entry{Platform::Macos, std::move(name), std::move(title), kind};
}

TEST(GameCatalogNormalize, Titles) {
  struct Case {
    std::string text;
    std::optional<std::string> normalized;
  };
  // Case is folded beyond ASCII, marks such as the trademark sign vanish, and runs of spaces,
  // including the no-break space, become one. Three letters are the least that passes: "ab1" has
  // two and is refused, "a1b2c" has three. The length limit lies between 160 and 161 letters.
  // Words as general as "STEAM" or "Game Client" give nothing, since they do not point to one
  // game.
  const Case cases[] = {
      {"  Half-Life   2\u2122 ", "half-life 2"},
      {"\u00A9 Portal\u00AE Collection", "portal collection"},
      {"DOTA\u00A02", "dota 2"},
      {"The Longest Plain Title Of All", "the longest plain title of all"},
      {"Tail  Spaces Collapsed ", "tail spaces collapsed"},
      {"\u00C9COLE", "\u00E9cole"},
      {"STEAM", std::nullopt},
      {"Game  Client", std::nullopt},
      {"Unreal", std::nullopt},
      {"ab1", std::nullopt},
      {"a1b2c", "a1b2c"},
      {"x-y-z", "x-y-z"},
      {std::string(161, 'a'), std::nullopt},
      {std::string(160, 'a'), std::string(160, 'a')},
      {"tab\there", std::nullopt},
      {"del\x7F", std::nullopt},
      {"c1 \xC2\x85 control", std::nullopt},
      {"", std::nullopt},
      {"\xFF\xFE", std::nullopt},
      {"\u2122\u2122\u2122", std::nullopt},
      // Around sixteen bytes: a double space across the sixteenth byte, a capital, a control
      // or letters only in the last bytes.
      {"ABCDEFGHIJKLMNOP", "abcdefghijklmnop"},
      {"Abcdefghijklmno  Q", "abcdefghijklmno q"},
      {"abcdefghijklmnopqrsT", "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopq\x01", std::nullopt},
      {"12345a7890123456b", std::nullopt},
      {"12345a7890123456bc", "12345a7890123456bc"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_title(c.text), c.normalized) << c.text;
}

// Three ways to end without an index: another version, no entries, and entries that are all
// refused one by one, here for a capital letter and for a leading slash.
TEST(GameCatalogIndex, RefusesUnusableDocuments) {
  auto v2 = payload({windows("game.exe", "Game One")});
  v2.version = 2;
  EXPECT_FALSE(Index::build(v2));
  EXPECT_FALSE(Index::build(payload({})));
  EXPECT_FALSE(Index::build(payload({windows("Game.exe", "Upper"), windows("/abs.exe", "Abs")})));
}

TEST(GameCatalogIndex, SkipsInvalidEntriesAndKeepsTheRest) {
  // Most refused entries break a single rule: a capital, a leading slash, two dots in a row, a
  // control character, or an empty or overlong text. In "abcdefg..h.exe" the dots are bytes 7 and
  // 8 counted from zero, so they straddle an eight-byte edge; in "abcdefghijklmno..exe" they are
  // bytes 15 and 16. Single dots, as in "abcdefg.h.i/j.exe", are allowed.
  const auto index = Index::build(payload({
      windows("Upper.exe", "Upper"),
      windows("/root/abs.exe", "Abs"),
      windows(">redirect.exe", "Redirect"),
      windows("a/../b.exe", "Dots"),
      windows("abcdefg..h.exe", "Dots across eight bytes"),
      windows("abcdefghijklmn/..", "Dots at the end"),
      windows("abcdefg.h.i/j.exe", "Single dots"),
      windows("", "Empty name"),
      windows("untitled.exe", ""),
      windows(std::string(257, 'n') + ".exe", "Long"),
      windows("ctl\x01.exe", "Control"),
      windows("long-title.exe", std::string(161, 't')),
      windows("ctl-title.exe", "Control In The Title\x01"),
      windows("abcdefghijklmno..exe", "Dots across sixteen bytes"),
      windows("abcdefghijklmno..qrstuvwxyz0.exe", "Dots across the second sixteen"),
      windows("abcdefghijklmnopq/Game.exe", "Upper after sixteen"),
      windows("\u00C9cole/upper.exe", "Upper beyond ASCII"),
      windows("good.exe", "Good Game"),
      windows("studio/abcdefghijklmnop.exe", "Slash in the first sixteen"),
      windows("abcdefghijklmnopqrs/t.exe", "Slash in the last sixteen"),
      windows("\u00E9cole/jeu.exe", "\u00C9cole Game"),
  }));
  ASSERT_TRUE(index);
  // Asking for "upper.exe" shows that a pattern with a capital is dropped, not folded to lower
  // case. The last path has a valid file name but lacks the studio directory its pattern demands.
  for (const char* path :
       {"upper.exe", "/root/abs.exe", "a/../b.exe", "untitled.exe", "long-title.exe", "ctl\x01.exe",
        "abcdefg..h.exe", "abcdefghijklmn/..", "ctl-title.exe", "abcdefghijklmno..exe",
        "abcdefghijklmno..qrstuvwxyz0.exe", "abcdefghijklmnopq/Game.exe", "\u00C9cole/upper.exe",
        "c:/abcdefghijklmnop.exe"}) {
    EXPECT_EQ(index->lookup(Platform::Windows, path), std::nullopt) << path;
  }
  EXPECT_EQ(index->lookup(Platform::Windows, "abcdefg.h.i/j.exe"),
            (Match{"Single dots", Kind::Game}));
  // A pattern matches the end of a path, so "good.exe" is found below any directory.
  EXPECT_EQ(index->lookup(Platform::Windows, "c:/games/good.exe"),
            (Match{"Good Game", Kind::Game}));
  EXPECT_EQ(index->lookup(Platform::Windows, "c:/studio/abcdefghijklmnop.exe"),
            (Match{"Slash in the first sixteen", Kind::Game}));
  EXPECT_EQ(index->lookup(Platform::Windows, "c:/abcdefghijklmnopqrs/t.exe"),
            (Match{"Slash in the last sixteen", Kind::Game}));
  EXPECT_EQ(index->lookup(Platform::Windows, "d:/\u00E9cole/jeu.exe"),
            (Match{"\u00C9cole Game", Kind::Game}));
  // Patterns belong to one platform; the same text asked for on the other finds nothing.
  EXPECT_EQ(index->lookup(Platform::Macos, "good.exe"), std::nullopt);
}

TEST(GameCatalogIndex, SharedFileNamesNeedDirectories) {
  // Once a file name belongs to patterns with different titles, the bare name alone no longer
  // answers: "game.exe" is listed, yet only the path with studio/ before it gets a match.
  // Repeating "same.exe" with the same title does no harm.
  const auto index = Index::build(payload({
      windows("game.exe", "Bare Title"),
      windows("studio/game.exe", "Studio Title"),
      windows("same.exe", "Same Title"),
      windows("same.exe", "Same Title"),
      windows("bin/tool.exe", "Short Tail"),
      windows("studio/bin/tool.exe", "Long Tail"),
      windows("a/twin.exe", "Twin A"),
      windows("b/a/twin.exe", "Twin B"),
      windows("c/a/twin.exe", "Twin C"),
  }));
  ASSERT_TRUE(index);
  const auto look = [&](std::string_view path) { return index->lookup(Platform::Windows, path); };
  EXPECT_EQ(look("c:/x/studio/game.exe"), (Match{"Studio Title", Kind::Game}));
  EXPECT_EQ(look("studio/game.exe"), (Match{"Studio Title", Kind::Game}));
  EXPECT_EQ(look("c:/x/other/game.exe"), std::nullopt);
  EXPECT_EQ(look("game.exe"), std::nullopt);
  EXPECT_EQ(look("c:/x/xstudio/game.exe"), std::nullopt);  // a directory suffix, not a text one
  EXPECT_EQ(look("d:/same.exe"), (Match{"Same Title", Kind::Game}));
  // Both tool.exe patterns fit this path, and the one with more directories wins. The next path
  // fits only the shorter.
  EXPECT_EQ(look("d:/studio/bin/tool.exe"), (Match{"Long Tail", Kind::Game}));
  EXPECT_EQ(look("d:/other/bin/tool.exe"), (Match{"Short Tail", Kind::Game}));
  // Two equally specific patterns with different titles: no answer rather than a guess.
  EXPECT_EQ(look("z/b/a/twin.exe"), (Match{"Twin B", Kind::Game}));
  const auto tie =
      Index::build(payload({windows("x/tie.exe", "One"), windows("x/tie.exe", "Two")}));
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->lookup(Platform::Windows, "c/x/tie.exe"), std::nullopt);
  // The kind counts as part of the answer, so one title listed both as a game and as a launcher is
  // a conflict too.
  const auto kinds =
      Index::build(payload({windows("k.exe", "Same"), windows("k.exe", "Same", Kind::Launcher)}));
  EXPECT_EQ(kinds->lookup(Platform::Windows, "k.exe"), std::nullopt);
}

TEST(GameCatalogIndex, MacosBundleTargets) {
  // The target is the bundle, not the executable inside it: the path is cut after ".app" and put
  // in lower case.
  EXPECT_EQ(match_target(Platform::Macos, "/Applications/Foo Game.app/Contents/MacOS/foo"),
            "/applications/foo game.app");
  // With nested bundles the outermost one is the target.
  EXPECT_EQ(match_target(Platform::Macos,
                         "/Applications/Outer.app/Contents/MacOS/Inner.app/Contents/MacOS/x"),
            "/applications/outer.app");
  // Without a bundle, or with the executable outside Contents/MacOS, there is no target and so no
  // lookup.
  EXPECT_EQ(match_target(Platform::Macos, "/usr/local/bin/foo"), std::nullopt);
  EXPECT_EQ(match_target(Platform::Macos, "/Foo.app/Contents/Resources/foo"), std::nullopt);
  // Windows paths keep their drive and full length; only the case and the separators change. Bytes
  // that are not valid UTF-8 give nothing.
  EXPECT_EQ(match_target(Platform::Windows, "C:\\Games\\Foo.EXE"), "c:/games/foo.exe");
  EXPECT_EQ(match_target(Platform::Windows, "\xFF"), std::nullopt);

  const auto index = Index::build(payload(
      {macos("foo game.app", "Foo Game"), macos("launcher.app", "Launcher", Kind::Launcher)}));
  ASSERT_TRUE(index);
  Catalog catalog;
  catalog.install(*index);
  // Catalog takes the raw path and normalises it itself, unlike Index::lookup.
  EXPECT_EQ(catalog.lookup_path("/Applications/Foo Game.app/Contents/MacOS/foo"),
            (Match{"Foo Game", Kind::Game}));
  EXPECT_EQ(catalog.lookup_path("/Applications/LAUNCHER.app/Contents/MacOS/run"),
            (Match{"Launcher", Kind::Launcher}));
  EXPECT_EQ(catalog.lookup_path("/Applications/Foo Game.app/foo"), std::nullopt);
}

TEST(GameCatalogIndex, UniqueTitlesAndAliases) {
  std::vector<std::string> names;
  // Twelve names, ending in a to l, so that the list runs past the ten that an alias group may
  // use.
  for (int i = 0; i < 12; ++i) names.push_back("Alias Name " + std::string(1, char('a' + i)));
  // The groups cover three cases: a game's, a launcher's, and one whose title no entry has. Only
  // the first can give an answer.
  const auto index =
      Index::build(payload({windows("dota2.exe", "Dota 2"), windows("shared.exe", "Mixed Case"),
                            windows("shared2.exe", "MIXED CASE"),
                            windows("steam.exe", "Steam Launcher", Kind::Launcher)},
                           {{"Dota 2", names},
                            {"Steam Launcher", {"Valve Store"}},
                            {"Not In Catalogue", {"Ghost Title"}}}));
  ASSERT_TRUE(index);
  // The question is normalised but the answer keeps the catalogue's own spelling.
  EXPECT_EQ(index->unique_title("  DOTA   2 "), "Dota 2");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(index->unique_title(names[i]), "Dota 2") << names[i];
  EXPECT_EQ(index->unique_title("alias  NAME k"), std::nullopt);  // the eleventh name
  EXPECT_EQ(index->unique_title("Valve Store"), std::nullopt);    // a launcher's alias
  EXPECT_EQ(index->unique_title("Steam Launcher"), std::nullopt);
  EXPECT_EQ(index->unique_title("Ghost Title"), std::nullopt);
  EXPECT_EQ(index->unique_title("Mixed Case"), std::nullopt);  // two titles, one key
  // This text does not even normalise, as the title cases above show.
  EXPECT_EQ(index->unique_title("steam"), std::nullopt);

  Catalog catalog;
  catalog.install(*index);
  EXPECT_EQ(catalog.unique_game_title("dota 2"), "Dota 2");
}

TEST(GameCatalogDocument, ReadsTheDocumentAndIgnoresUnknownKeys) {
  // The quotes inside a title make the round trip depend on escaping being written and read alike.
  const auto original =
      payload({windows("game.exe", "Game \"One\""), macos("x.app", "X", Kind::Launcher)},
              {{"Game \"One\"", {"G1", "G2"}}});
  const auto parsed = parse_payload(to_json(original));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, original);

  // Reading is more lenient than building: version 2 parses here although Index::build refuses it.
  // Unknown keys are skipped and missing aliases become an empty list.
  const auto minimal = parse_payload(
      R"({"extra":[1],"version":2,"source":"s","fetchedAt":5,"attribution":"a","entries":[]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (Payload{2, "s", 5, "a", {}, {}}));
}

TEST(GameCatalogDocument, RefusesMalformedDocuments) {
  // Ends in a comma, so each case below only adds the members it is about.
  const std::string head = R"({"version":1,"source":"s","fetchedAt":5,"attribution":"a",)";
  // The cases cover tuples of the wrong length or with wrong types, unknown platforms and kinds,
  // repeated keys, text after the document, and numbers out of range. Mistakes inside the ignored
  // "extra" member count as well: a repeated key or a broken literal there still refuses the
  // document.
  const std::string bad[] = {
      head + R"("entries":[["windows","a.exe","A"]]})",
      head + R"("entries":[["windows","a.exe","A","game","x"]]})",
      head + R"("entries":[["linux","a.exe","A","game"]]})",
      head + R"("entries":[["windows","a.exe","A","tool"]]})",
      head + R"("entries":[["windows",1,"A","game"]]})",
      head + R"("entries":[],"aliases":null})",
      head + R"("entries":[],"aliases":[["A"]]})",
      head + R"("entries":[],"aliases":[["A",["b",2]]]})",
      head + R"("entries":[],"entries":[]})",
      head + R"("entries":[],"extra":{"k":1,"k":2}})",
      head + R"("entries":[],"extra":[tru]})",
      head + R"("entries":[{"a":1}]})",
      head + R"("entries":["windows"]})",
      head + R"("entries":[["windows",["a.exe"],"A","game"]]})",
      head + R"("entries":[],"aliases":[[["b"],"A"]]})",
      head + R"("entries":[],"aliases":[["A",["b"],["c"]]]})",
      head + R"("entries":[],"aliases":[["A",["b"],"c"]]})",
      head + R"("entries":[]} [])",
      R"({"version":256,"source":"s","fetchedAt":5,"attribution":"a","entries":[]})",
      R"({"version":1,"source":"s","fetchedAt":-5,"attribution":"a","entries":[]})",
      R"({"version":1,"source":"s","attribution":"a","entries":[]})",
      R"([1,"s",5,"a",[]])",
      "",
  };
  for (const std::string& text : bad) {
    const auto parsed = parse_payload(text);
    ASSERT_FALSE(parsed) << text;
    // One text serves every cause, so callers cannot tell the mistakes apart by it.
    EXPECT_EQ(parsed.error(), "Catalog format not recognized.");
  }
}

// Reading the index straight from the document answers as building it from the parsed payload,
// with aliases before the entries they name, escaped texts and skipped entries.
TEST(GameCatalogDocument, IndexReadStraightFromTheDocument) {
  const std::string head = R"({"version":1,"source":"s","fetchedAt":5,"attribution":"a",)";
  // "DotA Two" and a to i fill the ten usable names, leaving "Late" as the eleventh. The escape in
  // the second group spells "Launcher", so it must be decoded before it can be matched with its
  // entry. "Dota 2" and "DOTA 2" share one key, which makes the title ambiguous, while the alias
  // still resolves because its group names one exact text.
  const std::string text =
      head + R"("aliases":[["Dota 2",["DotA Two","a","b","c","d","e","f","g","h","i","Late"]],)" +
      R"(["Launch\u0065r",["Store Name"]]],"entries":[["windows","dota2.exe","Dota 2","game"],)" +
      R"(["windows","Upper.exe","Upper","game"],["windows","bin\/tool.exe","Tool \"X\"","game"],)" +
      R"(["macos","launcher.app","Launcher","launcher"],["windows","d.exe","DOTA 2","game"]]})";
  const auto read = Index::read(text);
  // The result has two layers: the outer one fails on a malformed document, the inner one is empty
  // when the document is well formed but gives no index.
  ASSERT_TRUE(read && *read);
  const auto built = Index::build(*parse_payload(text));
  ASSERT_TRUE(built);
  for (const Index* index : {&**read, &*built}) {
    EXPECT_EQ(index->lookup(Platform::Windows, "c:/x/dota2.exe"), (Match{"Dota 2", Kind::Game}));
    EXPECT_EQ(index->lookup(Platform::Windows, "upper.exe"), std::nullopt);
    EXPECT_EQ(index->lookup(Platform::Windows, "c:/bin/tool.exe"),
              (Match{"Tool \"X\"", Kind::Game}));
    EXPECT_EQ(index->lookup(Platform::Macos, "/applications/launcher.app"),
              (Match{"Launcher", Kind::Launcher}));
    EXPECT_EQ(index->unique_title("dota two"), "Dota 2");
    EXPECT_EQ(index->unique_title("i"), std::nullopt);           // too few letters
    EXPECT_EQ(index->unique_title("late"), std::nullopt);        // the eleventh name
    EXPECT_EQ(index->unique_title("dota 2"), std::nullopt);      // two titles, one key
    EXPECT_EQ(index->unique_title("store name"), std::nullopt);  // a launcher's alias
    EXPECT_EQ(index->unique_title("tool \"x\""), "Tool \"X\"");
  }

  // Unusable documents give nothing; refused ones the reader's text.
  for (const std::string& unusable :
       {head + R"("entries":[["windows","Upper.exe","Upper","game"]]})",
        std::string(R"({"version":2,"source":"s","fetchedAt":5,"attribution":"a",)"
                    R"("entries":[["windows","a.exe","Game A","game"]]})")}) {
    const auto nothing = Index::read(unusable);
    ASSERT_TRUE(nothing) << unusable;
    EXPECT_FALSE(*nothing) << unusable;
  }
  for (const std::string& bad :
       {head + R"("entries":[["windows","a.exe","A"]]})", head + R"("entries":[],"entries":[]})",
        head + R"("entries":[],"aliases":[["A",["b"],["c"]]]})", std::string("[]")}) {
    const auto refused = Index::read(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Catalog format not recognized.");
  }
}

// One title's text is one title wherever its entries and alias groups stand in the document:
// apart, between other titles and refused entries, as a launcher's and a game's, or without
// normalised words. Read from the document and built from its payload alike.
TEST(GameCatalogIndex, OneTextIsOneTitleWhereverItStands) {
  // The two "Dup Game" entries stand apart with a refused entry of the same title between them.
  // "Dual Title" is first a launcher's and later a game's. "XY" has too few letters for a key of
  // its own, yet its group can still lend it names. The alias "Filler Title" collides with the
  // title of another entry, so that key has two claimants, whereas "DUAL  title" only repeats the
  // title of its own group and does no harm.
  const Payload doc = payload(
      {windows("dup.exe", "Dup Game"), windows("l.exe", "Dual Title", Kind::Launcher),
       windows("Bad.exe", "Dup Game"), windows("filler.exe", "Filler Title"),
       windows("xy.exe", "XY"), windows("dup.exe", "Dup Game"), windows("g.exe", "Dual Title"),
       windows("xy2.exe", "XY"), windows("demo.exe", "Demo", Kind::Launcher),
       windows("other.exe", "Other Title"), windows("demo.exe", "Demo", Kind::Launcher),
       windows("case.exe", "Case Title"), windows("case.exe", "CASE TITLE")},
      {{"Dual Title", {"Twin Name", "DUAL  title"}},
       {"dual title", {"Lower Alias"}},
       {"XY", {"Xylophone Hero", "Filler Title"}},
       {"Demo", {"Demo Alias"}},
       {"Case Title", {"Case Alias"}}});
  const auto read = Index::read(to_json(doc));
  ASSERT_TRUE(read && *read);
  const auto built = Index::build(doc);
  ASSERT_TRUE(built);
  // A path is ambiguous when its entries differ in the exact text of the title, even if the texts
  // normalise alike, as the two for case.exe do.
  const std::pair<std::string_view, std::optional<Match>> lookups[] = {
      {"c:/dup.exe", Match{"Dup Game", Kind::Game}},  // one text apart: one title
      {"c:/xy2.exe", Match{"XY", Kind::Game}},
      {"c:/demo.exe", Match{"Demo", Kind::Launcher}},
      {"c:/case.exe", std::nullopt},  // two texts of one key
      {"c:/bad.exe", std::nullopt},
  };
  // Groups are tied to entries by exact text: "dual title" differs from "Dual Title" in case, so
  // "Lower Alias" leads nowhere, while "Case Alias" reaches "Case Title" although that key itself
  // is ambiguous.
  const std::pair<std::string_view, std::optional<std::string>> titles[] = {
      {"dup game", "Dup Game"},       {"dual title", "Dual Title"},   // a game's too, after a
                                                                      // launcher's
      {"twin name", "Dual Title"},    {"lower alias", std::nullopt},  // names a text no entry has
      {"xylophone hero", "XY"},  // the group of a title without normalised words
      {"filler title", std::nullopt}, {"demo alias", std::nullopt},  // a launcher's
      {"case title", std::nullopt},   {"case alias", "Case Title"},  {"xy", std::nullopt},
  };
  for (const Index* index : {&**read, &*built}) {
    for (const auto& [path, match] : lookups) {
      EXPECT_EQ(index->lookup(Platform::Windows, path), match) << path;
    }
    for (const auto& [text, title] : titles) EXPECT_EQ(index->unique_title(text), title) << text;
  }
}

// Many spellings of one title share one key: building stays linear and the key stays ambiguous.
TEST(GameCatalogIndex, ManySpellingsOfOneTitle) {
  std::vector<Entry> entries;
  std::string title = "many spellings of one title";
  // 32,000 is below 2 to the power of 15, so the case of the first 15 letters is enough to make
  // every spelling different.
  for (std::size_t i = 0; i < 32'000; ++i) {
    // Binary counting over the letters' case gives distinct spellings.
    for (std::size_t bit = 0, at = 0; at < title.size(); ++at) {
      // Spaces are skipped before `bit` advances, so each letter gets a bit of its own. For i = 5,
      // binary 101, the first and third letters are capitals: "MaNy".
      if (title[at] == ' ') continue;
      const bool upper = (i >> bit++) & 1;
      title[at] = upper ? static_cast<char>(std::toupper(title[at]))
                        : static_cast<char>(std::tolower(title[at]));
    }
    entries.push_back(windows("g" + std::to_string(i) + ".exe", title));
  }
  // After the loop `title` holds the last spelling, so the alias group names exactly one of the
  // 32,000 entries and its alias stays unambiguous.
  const auto index = Index::build(payload(entries, {{title, {"Other Name"}}}));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->unique_title("Many Spellings Of One Title"), std::nullopt);
  EXPECT_EQ(index->unique_title("other name"), title);
}

// Every key of a large catalogue is found, from whichever slot its probe starts at (those that
// start near the end of a table continue at its beginning), and nothing else is.
TEST(GameCatalogIndex, FindsEveryKeyOfALargeCatalogue) {
  std::vector<Entry> entries;
  // Every fourth title gets a macOS entry as well, 25,000 entries in all. The two share one text,
  // so the title must still count as unique.
  for (std::size_t i = 0; i < 20'000; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back(windows("studio " + n + "/game" + n + ".exe", "Title Number " + n));
    if (i % 4 == 0) entries.push_back(macos("studio/game " + n + ".app", "Title Number " + n));
  }
  const auto index = Index::build(payload(entries));
  ASSERT_TRUE(index);
  for (std::size_t i = 0; i < 20'000; ++i) {
    const std::string n = std::to_string(i);
    const Match match{"Title Number " + n, Kind::Game};
    ASSERT_EQ(index->lookup(Platform::Windows, "c:/studio " + n + "/game" + n + ".exe"), match);
    // Three out of four numbers have no macOS entry, and for those the lookup must find nothing.
    ASSERT_EQ(index->lookup(Platform::Macos, "/applications/studio/game " + n + ".app"),
              i % 4 == 0 ? std::optional(match) : std::nullopt);
    ASSERT_EQ(index->unique_title("title  number " + n), match.title);
    // The directory exists but the file name does not, so a matching directory alone must not be
    // enough.
    ASSERT_EQ(index->lookup(Platform::Windows, "c:/studio " + n + "/other" + n + ".exe"),
              std::nullopt);
    ASSERT_EQ(index->unique_title("title number x" + n), std::nullopt);
  }
}

TEST(GameCatalogStorageStatus, KeepsTheLastFailure) {
  Catalog catalog;
  catalog.report_storage(std::unexpected("Catalog could not be saved."));
  EXPECT_EQ(catalog.persistence_error(), "Catalog could not be saved.");
  // A default-constructed result is a success, and it clears the failure kept from the call
  // before.
  catalog.report_storage({});
  EXPECT_EQ(catalog.persistence_error(), std::nullopt);
}

}  // namespace
}  // namespace corvane::game_catalog
