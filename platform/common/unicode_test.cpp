/*
 * Runs the text helpers on small inputs with exact expected outputs, writing much of the non-ASCII
 * text as byte escapes so that the encoding under test is visible. Malformed input appears in the
 * trimming, counting and replacement tables, since those functions share one rule for how many
 * bytes an invalid sequence covers.
 */
#include "platform/common/unicode.hpp"

#include <gtest/gtest.h>

namespace corvane::common::unicode {
namespace {

TEST(Unicode, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \xc2\x85", "x"},              // NEL is White_Space
      {"\xe3\x80\x80title\xe2\x80\xa8", "title"},  // ideographic space, line separator
      {"\xc2\xa0"
       "a\xe2\x80\x83",
       "a"},  // no-break space, em space
      {"\xe2\x80\x8b"
       "a\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "a\xe2\x80\x8b"},  // ZWSP is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},  // invalid bytes are kept, not trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a "), " a");
  // The ideographic space and the plain spaces around it form one run, so a single space replaces
  // all three.
  EXPECT_EQ(collapse_white_space("\t a \xe3\x80\x80 b\n\nc "), "a b c");
}

// The two counts part only above U+FFFF. Malformed input adds one to both, because U+FFFD is a
// single UTF-16 unit.
TEST(Unicode, CountsScalarsAndUtf16Units) {
  struct Case {
    std::string_view text;
    std::size_t scalars, utf16;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xc3\xa9\xe2\x82\xac", 2, 2},  // é€
      {"\xf0\x9f\x98\x80", 1, 2},      // 😀 needs a surrogate pair
      {"e\xcc\x81", 2, 2},             // e + combining acute: two scalars
      {"\xff\xfe", 2, 2},              // each invalid byte counts as one replacement
      {"\xe2\x82", 1, 1},              // truncated sequence: one maximal subpart
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar_count(c.text), c.scalars) << c.text;
    EXPECT_EQ(utf16_length(c.text), c.utf16) << c.text;
  }
}

TEST(Unicode, TruncatesOnScalarBoundaries) {
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z
  EXPECT_EQ(truncate_scalars(text, 0), "");
  EXPECT_EQ(truncate_scalars(text, 2), "a\xc3\xa9");
  // The limit counts scalars, not bytes: these three take 1, 2 and 4 bytes.
  EXPECT_EQ(truncate_scalars(text, 3), "a\xc3\xa9\xf0\x9f\x98\x80");
  // A limit beyond the end returns the whole text.
  EXPECT_EQ(truncate_scalars(text, 99), text);
  EXPECT_EQ(truncate_utf16(text, 3), "a\xc3\xa9");  // the emoji would need units 3 and 4
  // One unit each for a and é plus two for the emoji make exactly 4, and a prefix that just
  // reaches the limit is kept.
  EXPECT_EQ(truncate_utf16(text, 4), "a\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Unicode, ValidatesUtf8AndReplacesMaximalSubparts) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  const std::string_view r = "\xef\xbf\xbd";
  // The number of replacements follows from where decoding stops. In ED A0 80 the A0 is outside
  // the range allowed after ED, so ED is replaced alone, and A0 and 80 are then replaced as stray
  // continuation bytes. In E2 82 followed by b, the 82 was acceptable, so both bytes share one
  // replacement.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},   // U+10FFFF
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: two replacements
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xe2\x82"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b"},  // truncated 3-byte sequence
      {"\xf0\x9f\x98", false, r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
  EXPECT_EQ(to_scalars("a\xc3\xa9"), U"a\u00e9");
  EXPECT_EQ(from_scalars(U"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Unicode, CaseMappingAndProperties) {
  EXPECT_EQ(to_lower("\xc3\x89"
                     "COLE"),
            "\xc3\xa9"
            "cole");  // ÉCOLE
  EXPECT_EQ(to_upper("stra\xc3\x9f"
                     "e"),
            "STRASSE");                                         // ß -> SS
  EXPECT_EQ(to_lower("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");  // ΟΣ -> ος (final sigma)
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");                 // İ, not Turkish rules
  EXPECT_TRUE(is_uppercase(U'\u00c9'));
  EXPECT_TRUE(is_lowercase(U'\u00e9'));
  EXPECT_FALSE(is_uppercase(U'1'));
  EXPECT_TRUE(is_control(U'\u0085'));
  // U+200B has general category Cf, not Cc, so it is no control character here.
  EXPECT_FALSE(is_control(U'\u200b'));
  EXPECT_TRUE(is_numeric(U'\u2167'));  // Roman numeral eight (Nl)
  EXPECT_TRUE(is_alphabetic(U'\u4e2d'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
}

TEST(Unicode, CompactsNamesAndSplitsThemIntoWords) {
  struct Case {
    std::string_view text;
    std::string compact;
    std::vector<std::string> words;
  };
  // Digits survive in compact but only separate words, so the last case gives 42 and an empty
  // list. In the accented case the É after u has to be recognised as a capital outside ASCII for
  // the third word to split off.
  const Case cases[] = {
      {"Foo-Bar 2", "foobar2", {"foo", "bar"}},
      {"UnityCrashHandler64", "unitycrashhandler64", {"unity", "crash", "handler"}},
      {"HTMLViewer", "htmlviewer", {"html", "viewer"}},
      {"Game_Win64", "gamewin64", {"game", "win"}},
      {"ÉcoleDuÉté", "écoleduété", {"école", "du", "été"}},
      {"-- 42 --", "42", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(c.text), c.compact) << c.text;
    EXPECT_EQ(words(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace corvane::common::unicode
