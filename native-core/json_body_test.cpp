/*
 * Checks that the JSON reader keeps duplicate members, number kinds and the nesting limit as its
 * callers need them.
 */
#include "native-core/json_body.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::json_body {
namespace {

TEST(JsonBody, KeepsDuplicatesForTheReaderToJudge) {
  auto doc = parse(R"({"a":1,"b":[true,null,"x"],"a":2})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(field(*doc, "a").error(), FieldError::Duplicate);
  auto b = field(*doc, "b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->items.size(), 3u);
  EXPECT_EQ(*field(*doc, "missing"), nullptr);
  EXPECT_EQ(field((*b)->items[0], "x").error(), FieldError::NotObject);
}

TEST(JsonBody, NumbersKeepTheirKind) {
  // Dereferences the result unchecked, so it is only for text that parses.
  auto as = [](const char* text) { return *parse(text); };
  EXPECT_EQ(as_u32(as("4294967295")), 4294967295u);
  EXPECT_FALSE(as_u32(as("4294967296")));
  EXPECT_EQ(as_u64(as("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(as_u64(as("-1")));
  EXPECT_FALSE(as_u64(as("1.0")));
  // An exponent makes the number a Float, so it is refused as an integer even though its value is
  // exactly 100.
  EXPECT_FALSE(as_u64(as("1e2")));
  EXPECT_EQ(as_f64(as("-3")), -3.0);
  EXPECT_EQ(as_f64(as("2")), 2.0);
  // Negative zero compares equal to zero, so the sign bit is checked instead.
  EXPECT_TRUE(std::signbit(*as_f64(as("-0.0"))));
  EXPECT_FALSE(as_f64(as("\"1\"")));
  EXPECT_FALSE(parse("1e400"));  // out of range
}

TEST(JsonBody, RefusesBadSyntaxAndDeepNesting) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\"}", "tru", "1 2", "\"\\x\"", "{\"a\":1,}"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse(std::string(129, '[') + std::string(129, ']')));
  // Parsing gives up at the 129th bracket, long before the input ends.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

}  // namespace
}  // namespace corvane::json_body
