/*
 * Checks placeholder substitution, translation lookup, colour parsing, palettes, icons and
 * provider styles against exact expected values. The first group of tests goes through the public
 * lookups and so reads the documents compiled into the library; editing a text, colour or glyph
 * there can require a new expectation here. The second group, in the detail namespace, feeds small
 * inline JSON to the parsers, which makes broken shapes testable without touching those documents.
 * Because a broken document stops the process, those cases are death tests that match the message
 * printed on the way out.
 */
#include "native-ui/resources/resources.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "native-ui/resources/dictionary.hpp"

namespace corvane::resources {
namespace {

TEST(Interpolate, ReplacesEveryOccurrenceInOnePass) {
  struct Case {
    std::string_view text;
    std::vector<Param> params;
    std::string_view expected;
  };
  // Names match byte for byte, so inner spaces or another letter case leave a placeholder literal.
  // With three braces on each side, the inner pairs form the placeholder and one brace survives on
  // either side: "{{{a}}}" gives "{x}". An unclosed "{{a" is plain text.
  const Case cases[] = {
      {"{{a}} and {{a}}", {{"a", "x"}}, "x and x"},
      {"{{a}}", {{"b", "y"}}, "{{a}}"},
      {"{a} {{ a }}", {{"a", "x"}}, "{a} {{ a }}"},
      {"{{{a}}}", {{"a", "x"}}, "{x}"},
      {"{{A}}", {{"a", "x"}}, "{{A}}"},
      {"no placeholders", {{"a", "x"}}, "no placeholders"},
      {"{{count}} of {{max}}", {{"count", "3"}, {"max", "2000"}}, "3 of 2000"},
      {"{{a", {{"a", "x"}}, "{{a"},
      {"", {}, ""},
      // A value is inserted as it is: user data that looks like a placeholder
      // is never substituted, not even by a later parameter.
      {"{{a}}{{b}}", {{"a", "{{b}}"}, {"b", "y"}}, "{{b}}y"},
      {"{{name}}", {{"name", "{{name}}"}}, "{{name}}"},
      {"{{b}}{{a}}", {{"a", "{{b}}"}, {"b", "{{a}}"}}, "{{a}}{{b}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interpolate(c.text, c.params), c.expected) << c.text;
  }
}

TEST(Translate, FindsEnglishAndInterpolates) {
  // A hit in English when English was requested counts as Localized; Fallback is reserved for a
  // request in another language.
  const Translation t = translate(kEnglish, "desktop.heartRateBpm", {{"bpm", "72"}});
  EXPECT_EQ(t.kind, Translation::Kind::Localized);
  EXPECT_EQ(t.text, "72 BPM");
}

TEST(Translate, MissingKeyStandsForItselfUninterpolated) {
  Translation t = translate(kEnglish, "native.noSuchKey{{a}}", {{"a", "x"}});
  EXPECT_EQ(t.kind, Translation::Kind::Missing);
  EXPECT_EQ(t.text, "native.noSuchKey{{a}}");
  // into_text is callable on an rvalue only, hence the move; the checks on t.text come first
  // because the move may empty it.
  EXPECT_EQ(std::move(t).into_text(), std::nullopt);
  EXPECT_EQ(translate(kPortuguese, "native.noSuchKey").kind, Translation::Kind::Missing);
  // Keys match byte for byte.
  EXPECT_EQ(translate(kEnglish, "Desktop.heartRateBpm").kind, Translation::Kind::Missing);
}

TEST(Translate, UnknownLanguageFallsBackToEnglish) {
  // The plain integer selects the 8-bit overload. The result is Fallback, not Localized, although
  // the text comes from the English dictionary.
  Translation t = translate(7, "native.menuCopy");
  EXPECT_EQ(t.kind, Translation::Kind::Fallback);
  EXPECT_EQ(std::move(t).into_text(), "Copy");
}

TEST(Translate, ConcurrentFirstUsesParseOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      // Eight threads over i % 3 use codes 0, 1 and 2, with each code requested by at least two
      // threads.
      results[i] = translate(static_cast<std::uint8_t>(i % 3), "native.menuCopy").text;
    });
  }
  // The joins must precede the reads below: they make the threads' writes visible and end their
  // use of the captured reference.
  for (auto& thread : threads) thread.join();
  for (const auto& text : results) EXPECT_FALSE(text.empty());
}

TEST(NamespaceFallback, EnglishAndEmptyPrefixListsNeverFallBack) {
  EXPECT_FALSE(namespace_uses_english_fallback(kEnglish, {"desktop.", "native."}));
  EXPECT_FALSE(namespace_uses_english_fallback(kPortuguese, {}));
  // No dictionary at all for an unknown code: every key falls back.
  EXPECT_TRUE(namespace_uses_english_fallback(9, {"native."}));
  // Falling back needs an English key that matches a prefix, so a prefix without keys gives false
  // even for a code that has no dictionary.
  EXPECT_FALSE(namespace_uses_english_fallback(9, {"nothing-has-this-prefix."}));
}

TEST(ParseCssColor, AcceptsTheThreeNotationsOnly) {
  struct Case {
    std::string_view text;
    std::optional<Rgba> expected;
  };
  // Alpha is scaled to 0..255 and rounded: 0.6 * 255 = 153 = 0x99. It is clamped first, so 7
  // becomes 0xFF and -1 becomes 0x00, while nan and inf are rejected instead of clamped. The
  // colour channels are not clamped: 256 and -1 fail. Spaces may surround the numbers but not
  // follow the closing parenthesis.
  const Case cases[] = {
      {"#0D0F11", 0x0D0F11FF},
      {"#0d0f11", 0x0D0F11FF},
      {"#FF000080", 0xFF000080},
      {"rgba(0, 0, 0, 0.6)", 0x00000099},
      {"rgba(255,255,255,7)", 0xFFFFFFFF},
      {"rgba(255, 215, 0, 0.6)", 0xFFD70099},
      {"rgba( 1 ,2,3 , 0 )", 0x01020300},
      {"rgba(0, 0, 0, -1)", 0x00000000},
      {"rgba(0, 0, 0, 0.5)", 0x00000080},  // 127.5 rounds up
      {"rgba(0, 0, 0, 5e-1)", 0x00000080},
      {"#FFF", std::nullopt},
      {"#FFFFFFF", std::nullopt},
      {"#GG0000", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"rgb(0, 0, 0)", std::nullopt},
      {"rgba(256, 0, 0, 1)", std::nullopt},
      {"rgba(0, 0, 0)", std::nullopt},
      {"rgba(0, 0, 0, 1, 1)", std::nullopt},
      {"rgba(0, 0, , 1)", std::nullopt},
      {"rgba(-1, 0, 0, 1)", std::nullopt},
      {"rgba(0.5, 0, 0, 1)", std::nullopt},
      {"rgba(0, 0, 0, nan)", std::nullopt},
      {"rgba(0, 0, 0, inf)", std::nullopt},
      {"RGBA(0, 0, 0, 1)", std::nullopt},
      {"rgba(0, 0, 0, 1) ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_css_color(c.text), c.expected) << c.text;
  }
}

TEST(Palette, TokensThenTheBasePalette) {
  EXPECT_EQ(Palette::dark().color("background"), 0x0D0F11FF);
  EXPECT_EQ(Palette::light().color("background"), 0xFFFFFFFF);
  EXPECT_EQ(Palette::dark().color("surfaceOverlay"), 0xFFFFFF0F);
  EXPECT_EQ(Palette::light().color("scrim"), 0x00000099);
  // Reached through the nested palette.
  EXPECT_EQ(Palette::dark().color("neutral100"), 0x0D0F11FF);
  EXPECT_EQ(Palette::light().color("primary100"), 0xE0F7FAFF);
  EXPECT_EQ(Palette::dark().color("primary100"), 0x006064FF);
  EXPECT_EQ(Palette::light().color("accent600").has_value(), true);
  // The same name resolves in the light appearance, so existence has to be checked per appearance;
  // this is why accent600 has no PaletteName.
  EXPECT_EQ(Palette::dark().color("accent600"), std::nullopt);
  // The nested table itself is no colour, and neither is an unknown name.
  EXPECT_EQ(Palette::dark().color("palette"), std::nullopt);
  EXPECT_EQ(Palette::dark().color("noSuchToken"), std::nullopt);
}

TEST(Palette, EveryWindowTokenExistsInBothAppearances) {
  const std::string_view used[] = {
      "background",     "backgroundDim",  "text",         "textDim", "border",    "separator",
      "tint",           "tintSecondary",  "tintInactive", "onTint",  "onTintInk", "riotRed",
      "riotRedPressed", "surfaceOverlay", "transparent",  "success", "warning",   "error",
      "medalGold",      "medalSilver",    "medalBronze"};
  for (std::string_view name : used) {
    EXPECT_TRUE(Palette::light().color(name).has_value()) << name;
    EXPECT_TRUE(Palette::dark().color(name).has_value()) << name;
  }
  // require takes a PaletteName, so this literal is resolved at compile time, unlike the strings
  // in the loop above.
  EXPECT_EQ(Palette::dark().require("tint"), 0x00E5FFFF);
}

TEST(Palette, GeneratedNamesAreTheColoursBothAppearancesHave) {
  // A name the theme lacks does not compile; every generated name resolves.
  static_assert(!PaletteName::exists("noSuchToken"));
  static_assert(PaletteName::exists("tint") && PaletteName::exists("neutral100"));
  static_assert(!PaletteName::exists("accent600"));  // light only
  // The loop calls color() because the PaletteName constructors are consteval and cannot take a
  // name known only at run time.
  for (std::string_view name : generated::kPaletteNames) {
    EXPECT_TRUE(Palette::light().color(name).has_value()) << name;
    EXPECT_TRUE(Palette::dark().color(name).has_value()) << name;
  }
  EXPECT_EQ(Palette::light().require("accent100"), Palette::light().color("accent100"));
}

TEST(NavigationIcons, MapToSingleIoniconsGlyphs) {
  const auto& icons = navigation_icons();
  // The exact size means that adding an icon to the document also requires a change here.
  EXPECT_EQ(icons.size(), 2u);
  // U+F4AA splits into the bits 1111, 010010 and 101010, which UTF-8 stores as EF, 92 and AA.
  EXPECT_EQ(icons.at("account"), "\xEF\x92\xAA");  // U+F4AA
  EXPECT_EQ(icons.at("now"), "\xEF\x93\xB6");      // U+F4F6
}

TEST(AuthProviders, LogosAndStylesInTheirOrder) {
  const auto& providers = auth_providers();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(providers.logos[i].starts_with("<svg")) << i;
  }
  // Guards against both Apple slots being filled from the same SVG.
  EXPECT_NE(providers.logo_svg(ProviderLogo::AppleBlack),
            providers.logo_svg(ProviderLogo::AppleWhite));
  // The fields are in declaration order: background, hover, text, border.
  EXPECT_EQ(providers.style(ProviderStyleId::GoogleLight),
            (ProviderStyle{0xFFFFFFFF, 0xF8F9FAFF, 0x3C4043FF, 0xDADCE0FF}));
  EXPECT_EQ(providers.style(ProviderStyleId::GoogleDark),
            (ProviderStyle{0x1F1F20FF, 0x2A2A2BFF, 0xE3E3E3FF, 0x5F6368FF}));
  // Apple names no border: it equals the background.
  EXPECT_EQ(providers.style(ProviderStyleId::AppleLight),
            (ProviderStyle{0x000000FF, 0x1A1A1AFF, 0xFFFFFFFF, 0x000000FF}));
  EXPECT_EQ(providers.style(ProviderStyleId::AppleDark),
            (ProviderStyle{0xFFFFFFFF, 0xE8E8E8FF, 0x000000FF, 0xFFFFFFFF}));
}

}  // namespace
}  // namespace corvane::resources

namespace corvane::resources::detail {
namespace {

TEST(ResourceParsing, IconCodepointsBecomeOneCharacter) {
  const auto icons =
      parse_navigation_icons(R"({"family":"Ionicons","icons":{"a":{"codepoint":65,"name":"x"},)"
                             R"("max":{"codepoint":1114111,"name":"y"}}})");
  EXPECT_EQ(icons.at("a"), "A");
  // 1114111 is 0x10FFFF, the highest Unicode code point, and takes four UTF-8 bytes.
  EXPECT_EQ(icons.at("max"), "\xF4\x8F\xBF\xBF");
}

// GoogleTest runs suites whose name ends in DeathTest before the others, which keeps the forking
// checks ahead of the test that starts threads.
TEST(ResourceParsingDeathTest, BrokenDocumentsStopWithTheirMessage) {
  struct Case {
    std::string_view json;
    const char* message;
  };
  // The codepoints sit on the edges of the valid range: 55296 is 0xD800, the first surrogate, and
  // 1114112 is one past the maximum. 4294967296 is 2^32, which would wrap to 0 if narrowed to 32
  // bits before the range check. A number in quotes is not converted.
  const Case icons[] = {
      {"not json", "generated navigation icon JSON must be valid"},
      {R"({"icons":[]})", "generated navigation icons must be an object"},
      {R"({"icons":{"a":{"codepoint":55296}}})",
       "generated navigation icon codepoint must be valid"},
      {R"({"icons":{"a":{"codepoint":1114112}}})",
       "generated navigation icon codepoint must be valid"},
      {R"({"icons":{"a":{"codepoint":-1}}})", "generated navigation icon codepoint must be valid"},
      {R"({"icons":{"a":{"codepoint":4294967296}}})",
       "generated navigation icon codepoint must be valid"},
      {R"({"icons":{"a":{"codepoint":"65"}}})",
       "generated navigation icon codepoint must be valid"},
  };
  for (const Case& c : icons) {
    EXPECT_DEATH(parse_navigation_icons(c.json), c.message) << c.json;
  }
  // One value that is not a string rejects the whole dictionary, even though the entry before it
  // is good.
  EXPECT_DEATH(parse_dictionary(R"({"a":"x","b":1})"),
               "generated native locale JSON must be valid");
  EXPECT_DEATH(parse_dictionary("[]"), "generated native locale JSON must be valid");

  // A complete set of logos, without the enclosing braces, so that the documents built from it get
  // past the logo checks and fail in the styles.
  const std::string logos = R"("logos":{"google":{"svg":"<svg/>"},"appleBlack":{"svg":"<svg/>"},)"
                            R"("appleWhite":{"svg":"<svg/>"},"riotWhite":{"svg":"<svg/>"}})";
  const std::string style = R"({"background":"#000000","hover":"#111111","text":"#FFFFFF"})";
  const std::string apple = R"("apple":{"light":)" + style + R"(,"dark":)" + style + "}";
  EXPECT_DEATH(parse_auth_providers(R"({"logos":{"google":{"svg":"<svg/>"}}})"),
               "generated auth provider logo appleBlack must include SVG");
  // The other logos are absent here too, but google is examined first, so its empty SVG is what
  // gets reported.
  EXPECT_DEATH(parse_auth_providers(R"({"logos":{"google":{"svg":""}}})"),
               "generated auth provider SVG must not be empty");
  EXPECT_DEATH(parse_auth_providers("{" + logos + R"(,"styles":{)" + apple + "}}"),
               "generated auth provider style google.light must be present");
  // Three-digit hex is not a notation parse_css_color accepts. The message gives the full path to
  // the field, and it appears before the absent google.dark is noticed.
  const std::string bad_hover = R"({"background":"#000000","hover":"#FFF","text":"#FFFFFF"})";
  EXPECT_DEATH(parse_auth_providers("{" + logos + R"(,"styles":{"google":{"light":)" + bad_hover +
                                    "}," + apple + "}}"),
               "generated auth provider style google.light.hover must be a color");
}

}  // namespace
}  // namespace corvane::resources::detail
