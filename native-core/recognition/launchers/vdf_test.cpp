#include "native-core/recognition/launchers/vdf.hpp"

#include <gtest/gtest.h>

namespace corvane::launcher_libraries {
namespace {

TEST(Vdf, ReadsNestedKeysLowerCasedWithValuesAsWritten) {
  const auto doc = vdf(
      "\xEF\xBB\xBF\xEF\xBB\xBF// written by Steam\n"
      "\"AppState\"\n{\n\t\"AppID\"\t\t\"730\"\n"
      "\t\"name\"\t\t\"Say \\\"hi\\\" \\\\ \\n\\t{}\"  // trailing comment\n}\n// end");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 1u);
  const Object* state = object(*doc, "AppState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(text(*state, "AppId"), "730");
  EXPECT_EQ(text(*state, "NAME"), "Say \"hi\" \\ \n\t{}");
  // Lookups by kind: a string is not an object and an object is not a string.
  EXPECT_EQ(object(*state, "appid"), nullptr);
  EXPECT_EQ(text(*doc, "appstate"), std::nullopt);
  EXPECT_EQ(text(*state, "missing"), std::nullopt);
}

TEST(Vdf, SeparatesTokensByAnyUnicodeWhiteSpace) {
  // NO-BREAK SPACE and IDEOGRAPHIC SPACE are white space; a zero width space is not.
  EXPECT_TRUE(vdf("\"a\"\xC2\xA0\"b\"\xE3\x80\x80\"c\"{}"));
  EXPECT_FALSE(vdf("\"a\"\xE2\x80\x8B\"b\""));
}

TEST(Vdf, EmptyDocumentsGiveAnEmptyMap) {
  for (const char* text : {"", "  \n\t", "\xEF\xBB\xBF", "// only a comment", "//\n//x\n"}) {
    const auto doc = vdf(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_TRUE(doc->empty()) << text;
  }
}

TEST(Vdf, RefusesEverythingOutsideTheGrammar) {
  const char* bad[] = {
      "\"a\" b",               // unquoted value
      "a \"b\"",               // unquoted key
      "\"a\" [$WIN32]",        // bracketed condition
      "\"a\" \"b\" / x",       // single slash
      "\"a\" \"b\\x\"",        // unknown escape
      "\"a\" \"b",             // string without its end
      "\"a\" \"b\\",           // escape at the end
      "\"Name\" \"x\" \"name\" \"y\"",  // duplicate key after lower-casing
      "\"a\" \"b\" }",         // stray closing brace
      "\"a\" { \"b\" \"c\"",   // missing closing brace
      "\"a\"",                 // key without value
      "{ \"a\" \"b\" }",       // brace where a key is expected
      "\"a\" }",               // closing brace where a value is expected
      "\"a\" \"\xFF\"",        // not UTF-8
      "\"a\" \"b\" \xEF\xBB\xBF",  // byte-order mark after the start
  };
  for (const char* text : bad) EXPECT_FALSE(vdf(text)) << text;
}

TEST(Vdf, SameKeyInDifferentObjectsIsFine) {
  EXPECT_TRUE(vdf("\"Name\" \"x\" \"o\" { \"name\" \"y\" }"));
}

std::string nested(int levels) {
  std::string text = "\"v\" \"x\"";
  for (int i = 0; i < levels; ++i) text = "\"k\" { " + text + " }";
  return text;
}

TEST(Vdf, NestsTwelveLevelsButNotThirteen) {
  EXPECT_TRUE(vdf(nested(12)));
  EXPECT_FALSE(vdf(nested(13)));
}

TEST(Vdf, SizeLimitIsInclusive) {
  std::string text = "\"k\" \"\"";
  text.insert(5, kMaxVdfBytes - text.size(), 'a');
  ASSERT_EQ(text.size(), kMaxVdfBytes);
  EXPECT_TRUE(vdf(text));
  text.insert(5, "a");
  EXPECT_FALSE(vdf(text));
}

}  // namespace
}  // namespace corvane::launcher_libraries
