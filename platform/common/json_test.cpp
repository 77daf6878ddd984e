/*
 * Checks reading, typed access and writing of JSON from the outside, through what json.hpp offers.
 * Many tests walk a table of cases and put the input or the case number into the failure message,
 * so that a failing row can be found. Accepted text is often compared by writing the tree back
 * with to_compact, so those rows depend on the reader and the writer together. Refusals are told
 * apart by ErrorKind, which leaves most of the wording of the messages free to change.
 */
#include "platform/common/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::common::json {
namespace {

// nested(3) is [[[]]]: the innermost array is empty, yet counts as a level.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, BuildsTreeInDocumentOrder) {
  auto doc = parse(" {\"b\": [1, -2, 2.5, \"x\", null, true], \"a\": {\"k\": false}} \n");
  ASSERT_TRUE(doc) << doc.error().detail;
  const Object& members = *doc->as_object();
  ASSERT_EQ(members.size(), 2u);
  // b stands before a in the text and must do so in the tree: members are not sorted by name.
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  const Array& b = *doc->find("b")->as_array();
  EXPECT_EQ(b[0].as_u64(), 1u);
  EXPECT_EQ(b[1].as_i64(), -2);
  EXPECT_EQ(b[2].as_f64(), 2.5);
  EXPECT_EQ(*b[3].as_string(), "x");
  EXPECT_TRUE(b[4].is_null());
  EXPECT_EQ(b[5].as_bool(), true);
  EXPECT_EQ(doc->find("a")->find("k")->as_bool(), false);
  EXPECT_EQ(doc->find("missing"), nullptr);
}

TEST(JsonParse, RefusesWhatIsNotStrictJson) {
  struct Case {
    std::string text;
    ErrorKind kind;
  };
  // In the second row z stands between the two y members, so comparing neighbours in document
  // order would miss the repeat. The rows with a NUL give the length to std::string, since the
  // literal alone would end at the NUL and leave the valid text [1].
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", ErrorKind::kDuplicateKey},
      {"[{\"x\":{\"y\":1,\"z\":2,\"y\":3}}]", ErrorKind::kDuplicateKey},
      {"", ErrorKind::kSyntax},
      {"   ", ErrorKind::kSyntax},
      {"[1,]", ErrorKind::kSyntax},
      {"{\"a\":1,}", ErrorKind::kSyntax},
      {"01", ErrorKind::kSyntax},
      {"1 2", ErrorKind::kSyntax},
      {"{} x", ErrorKind::kSyntax},
      {"{'a':1}", ErrorKind::kSyntax},
      {"/* c */ 1", ErrorKind::kSyntax},
      {"\xEF\xBB\xBF{}", ErrorKind::kSyntax},
      {"\"\\ud800\"", ErrorKind::kSyntax},  // lone surrogate escape
      {"\"\xff\"", ErrorKind::kSyntax},     // invalid UTF-8 in a string
      {"\"a\tb\"", ErrorKind::kSyntax},     // raw control character
      {"1e400", ErrorKind::kSyntax},        // beyond double
      {"NaN", ErrorKind::kSyntax},
      {"[1", ErrorKind::kSyntax},
      {std::string("[1]\0", 4), ErrorKind::kSyntax},  // a NUL must not end the text early
      {std::string("[1]\0[", 5), ErrorKind::kSyntax},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind, c.kind) << c.text << ": " << doc.error().detail;
  }
}

// The edges of the grammar: what a string decodes to, or nothing when the text is refused.
TEST(JsonParse, StringsNumbersAndLiteralsAtTheirEdges) {
  struct Case {
    std::string text;
    std::optional<std::string> compact;  // to_compact of the value read
  };
  const auto refused = std::nullopt;
  // An escaped slash comes back plain, and the pair D83D DE00 joins to 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600. The integer of thirty digits fits no 64-bit type, so it is read and printed
  // as a double. Form feed and vertical tab are white space in C but not in JSON.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\u00C9")", "\"\u00e9\u00c9\""},
      {R"("\uD83D\uDE00")", "\"\U0001F600\""},
      {R"("\u0000")", R"("\u0000")"},
      {"\"\xF0\x9F\x98\x80\x7F\"", "\"\U0001F600\x7F\""},
      {R"("\uDE00")", refused},        // a low surrogate alone
      {R"("\uD83Dx")", refused},       // a high surrogate without its pair
      {R"("\uD83D\u0041")", refused},  // paired with a non-surrogate
      {R"("\u12G4")", refused},
      {R"("\x")", refused},
      {"\"\xC0\x80\"", refused},          // overlong
      {"\"\xED\xA0\x80\"", refused},      // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", refused},  // past U+10FFFF
      {"\"\xE2\x82\"", refused},          // cut short
      {"\"\x80\"", refused},
      {"\"open", refused},
      {"\"\\", refused},
      {"[true,false,null]", "[true,false,null]"},
      {"[\n\t\r 1 ]", "[1]"},
      {"tru", refused},
      {"nul", refused},
      {"\f1", refused},
      {"\v1", refused},
      {"-0.0e-0", "-0.0"},
      {"1E5", "100000.0"},
      {"1e-400", "0.0"},  // underflow reads as zero
      {"-1e400", refused},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {"1.", refused},
      {"1.e5", refused},
      {".5", refused},
      {"+1", refused},
      {"-", refused},
      {"1e", refused},
      {"1e+", refused},
      {"-01", refused},
      {"[1 2]", refused},
      {R"({"a" 1})", refused},
      {R"({"a":})", refused},
      {"{1:2}", refused},
      {"[]]", refused},
      {"{}}", refused},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    if (!c.compact) {
      ASSERT_FALSE(doc) << c.text;
      EXPECT_EQ(doc.error().kind, ErrorKind::kSyntax) << c.text;
      continue;
    }
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().detail;
    EXPECT_EQ(to_compact(*doc), *c.compact) << c.text;
  }
}

// A string reads the same wherever in it the bytes that stop a plain run fall: an escape, a
// character beyond ASCII, a raw control character, a malformed byte or the closing quote.
TEST(JsonParse, StringsReadTheSameWhereverTheirStopsFall) {
  struct Stop {
    std::string text;
    std::optional<std::string> compact;  // as to_compact writes it
  };
  // The first stop is a backslash and an n, an escape in the JSON text, not a line feed. The row
  // with no text makes the closing quote itself the stop, so nothing is put after it below.
  const Stop stops[] = {
      {"\\n", "\\n"},         {"\\\"", "\\\""},       {"\xC3\xA9", "\xC3\xA9"},
      {"\x1F", std::nullopt}, {"\xFF", std::nullopt}, {"", ""},
  };
  // Forty positions carry the stop through two sixteen-byte steps of skip_plain and beyond. In the
  // row without text, at + 6 bytes are left from the start of the string's contents: 7 for at = 1,
  // read byte by byte, 9 for at = 3, where an eight-byte step comes first, and 16 for at = 10,
  // enough for a sixteen-byte step where SSE2 is present.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const Stop& stop : stops) {
      const std::string before(at, 'a');
      const std::string after(stop.text.empty() ? 0 : 40 - at, 'b');
      // The second element shows that reading goes on at the right byte after the first string.
      auto doc = parse("[\"" + before + stop.text + after + "\",\"z\"]");
      const std::string shown = std::to_string(at) + " " + stop.text;
      if (!stop.compact) {
        EXPECT_FALSE(doc) << shown;
        continue;
      }
      ASSERT_TRUE(doc) << shown;
      EXPECT_EQ(to_compact(*doc), "[\"" + before + *stop.compact + after + "\",\"z\"]") << shown;
    }
  }
}

// Events arrive in document order; duplicates and a refusing handler stop the reading.
TEST(JsonParse, EventsInDocumentOrder) {
  // Writes down the events it receives and refuses the one that reads like refuse_at. It overrides
  // no event for strings, so the quoted "x" expected below has to come through scalar.
  struct Recorder final : Events {
    std::string seen;
    std::string refuse_at;
    bool note(std::string what) {
      // Recorded before the answer is given, so the refused event shows up in seen as well.
      seen += what + " ";
      return what != refuse_at;
    }
    bool scalar(Value&& v) override { return note(to_compact(v)); }
    bool key(std::string&& name) override { return note(name + ":"); }
    bool begin_object() override { return note("{"); }
    bool end_object() override { return note("}"); }
    bool begin_array() override { return note("["); }
    bool end_array() override { return note("]"); }
  };
  Recorder all;
  ASSERT_TRUE(parse_events(R"({"a":[1,"x",{}],"b":null})", all));
  EXPECT_EQ(all.seen, R"({ a: [ 1 "x" { } ] b: null } )");

  Recorder stop;
  stop.refuse_at = "\"x\"";
  // A handler's false is turned into kWrongType, and the reading stops: the 2 after "x" is not
  // reported.
  EXPECT_EQ(parse_events(R"([1,"x",2])", stop).error().kind, ErrorKind::kWrongType);
  EXPECT_EQ(stop.seen, R"([ 1 "x" )");

  struct Case {
    std::string text;
    ErrorKind kind;
  };
  // parse_events does not search for a NUL beforehand, so the NUL rows rest on the reader itself:
  // it stops at a control character in the string and the key, finds no digit after the comma, and
  // finds text left over after the value.
  const Case refused[] = {
      {R"([{"k":1,"k":2}])", ErrorKind::kDuplicateKey},
      {R"([1,tru])", ErrorKind::kSyntax},
      {nested(129), ErrorKind::kTooDeep},
      // A NUL byte wherever it stands: in a string, a key, between elements, after the value.
      {std::string("[\"a\0b\"]", 7), ErrorKind::kSyntax},
      {std::string("{\"\0\":1}", 7), ErrorKind::kSyntax},
      {std::string("[1,\0 2]", 7), ErrorKind::kSyntax},
      {std::string("[1]\0", 4), ErrorKind::kSyntax},
  };
  for (const Case& c : refused) {
    Recorder r;
    EXPECT_EQ(parse_events(c.text, r).error().kind, c.kind) << c.text;
  }
}

TEST(JsonParse, BoundsDepthAndSizeBeforeParsing) {
  // With default options 128 levels are read and 129 refused, which fixes the limit from both
  // sides.
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::kTooDeep);
  EXPECT_TRUE(parse("{\"a\":{\"b\":[]}}", {.max_depth = 3}));
  EXPECT_EQ(parse("{\"a\":{\"b\":[]}}", {.max_depth = 2}).error().kind, ErrorKind::kTooDeep);
  // Far deeper than any stack would bear: refused, not crashed.
  EXPECT_EQ(parse(nested(1'000'000), {.max_bytes = 4'000'000}).error().kind, ErrorKind::kTooDeep);

  EXPECT_TRUE(parse("[1,2]", {.max_bytes = 5}));
  // The size counts white space too: the closing space makes six bytes.
  auto big = parse("[1,2] ", {.max_bytes = 5});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::kTooLarge);
  EXPECT_EQ(parse("[", {.max_bytes = 0}).error().kind, ErrorKind::kTooLarge);
}

TEST(JsonParse, DuplicatesMayKeepTheLastWhenAsked) {
  auto doc = parse("{\"a\":1,\"b\":2,\"a\":3}", {.duplicates = DuplicateKeys::kKeepLast});
  ASSERT_TRUE(doc);
  // Position 0 is dropped, and the later a stays at its own place, behind b.
  EXPECT_EQ(to_compact(*doc), "{\"b\":2,\"a\":3}");
  // Members before the first dropped one stay as they were.
  auto kept = parse("{\"a\":\"x\",\"b\":1,\"b\":2}", {.duplicates = DuplicateKeys::kKeepLast});
  ASSERT_TRUE(kept);
  // The second b moves from position 2 to 1, while a keeps position 0 and must not be moved onto
  // itself.
  EXPECT_EQ(to_compact(*kept), "{\"a\":\"x\",\"b\":2}");
  auto all = parse("{\"a\":1,\"b\":2,\"a\":3}", {.duplicates = DuplicateKeys::kKeepAll});
  ASSERT_TRUE(all);
  EXPECT_EQ(to_compact(*all), "{\"a\":1,\"b\":2,\"a\":3}");
  EXPECT_EQ(all->find("a")->as_u64(), 1u);
}

TEST(JsonNumbers, IntegerWidthsAreExact) {
  using u64 = std::optional<std::uint64_t>;
  using i64 = std::optional<std::int64_t>;
  using u32 = std::optional<std::uint32_t>;
  using u8 = std::optional<std::uint8_t>;
  // An empty optional means that the accessor must refuse the value.
  struct Case {
    const char* text;
    u64 as_u64;
    i64 as_i64;
    u32 as_u32;
    u8 as_u8;
    bool integer;
  };
  const auto none = std::nullopt;
  // Rows sit on both sides of the width limits: 255 and 256 for u8, 2^63 - 1 and 2^63 for i64,
  // 2^64 - 1 and 2^64 for u64. The spelling decides what is an integer: 1.0 and 1e2 have whole
  // values but are none, and -0 is read as the float -0.0.
  const Case cases[] = {
      {"0", 0u, 0, 0u, 0, true},
      {"255", 255u, 255, 255u, 255, true},
      {"256", 256u, 256, 256u, none, true},
      {"-1", none, -1, none, none, true},
      {"4294967295", 4294967295u, 4294967295, 4294967295u, none, true},
      {"4294967296", 4294967296u, 4294967296, none, none, true},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775807, none, none, true},
      {"9223372036854775808", 9223372036854775808u, none, none, none, true},
      {"18446744073709551615", 18446744073709551615u, none, none, none, true},
      {"18446744073709551616", none, none, none, none, true},  // past u64, still an integer
      {"-9223372036854775808", none, std::numeric_limits<std::int64_t>::min(), none, none, true},
      {"-9223372036854775809", none, none, none, none, true},
      {"1.0", none, none, none, none, false},
      {"1e2", none, none, none, none, false},
      {"-0", none, none, none, none, false},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_u64(), c.as_u64) << c.text;
    EXPECT_EQ(v->as_i64(), c.as_i64) << c.text;
    EXPECT_EQ(v->as_u32(), c.as_u32) << c.text;
    EXPECT_EQ(v->as_u8(), c.as_u8) << c.text;
    EXPECT_EQ(v->is_integer(), c.integer) << c.text;
    EXPECT_TRUE(v->as_f64()) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551616")->as_f64(), 18446744073709551616.0);
  EXPECT_FALSE(parse("\"1\"")->as_u64());
}

TEST(JsonObjects, MemberSetsAndTypedGetters) {
  auto doc = parse(R"({"id":"s1","count":7,"big":5000000000,"neg":-3,"ratio":0.5,
                       "flag":true,"none":null,"list":["a","b"],"obj":{}})");
  ASSERT_TRUE(doc);
  const Value& d = *doc;

  // The three checks differ in what they let pass: expect_exact_members wants the two sets equal,
  // expect_known_members lets listed names be absent, and expect_members lets the object hold
  // names that are not listed.
  EXPECT_TRUE(expect_exact_members(
      d, {"id", "count", "big", "neg", "ratio", "flag", "none", "list", "obj"}));
  EXPECT_EQ(expect_exact_members(d, {"id", "count"}).error().kind, ErrorKind::kUnknownMember);
  EXPECT_EQ(expect_exact_members(
                d, {"id", "count", "big", "neg", "ratio", "flag", "none", "list", "obj", "extra"})
                .error()
                .kind,
            ErrorKind::kMissingMember);
  EXPECT_TRUE(expect_known_members(
      d, {"id", "count", "big", "neg", "ratio", "flag", "none", "list", "obj", "extra"}));
  EXPECT_TRUE(expect_members(d, {"id", "count"}));
  EXPECT_EQ(expect_members(d, {"nope"}).error().kind, ErrorKind::kMissingMember);

  EXPECT_EQ(*get_string(d, "id"), "s1");
  EXPECT_EQ(*get_u32(d, "count"), 7u);
  EXPECT_EQ(*get_u64(d, "big"), 5000000000u);
  EXPECT_EQ(*get_i64(d, "neg"), -3);
  EXPECT_EQ(*get_f64(d, "count"), 7.0);  // integers are numbers too
  EXPECT_EQ(*get_bool(d, "flag"), true);
  EXPECT_EQ((*get_array(d, "list"))->size(), 2u);
  EXPECT_EQ(*to_strings(**get(d, "list")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(get_object(d, "obj"));

  struct Bad {
    Result<void> result;
    ErrorKind kind;
  };
  // Throws the value away and keeps the error, so that getters with different result types fit
  // into one table.
  auto drop = [](auto r) -> Result<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // A number that does not fit is kOutOfRange, even 0.5 asked for as u64, while another type is
  // kWrongType. A required getter treats null as a wrong type, not as a missing member.
  const Bad bad[] = {
      {drop(get_u32(d, "big")), ErrorKind::kOutOfRange},
      {drop(get_u64(d, "neg")), ErrorKind::kOutOfRange},
      {drop(get_u64(d, "ratio")), ErrorKind::kOutOfRange},
      {drop(get_u16(d, "id")), ErrorKind::kWrongType},
      {drop(get_string(d, "count")), ErrorKind::kWrongType},
      {drop(get_string(d, "none")), ErrorKind::kWrongType},
      {drop(get_bool(d, "absent")), ErrorKind::kMissingMember},
      {drop(get_array(d, "obj")), ErrorKind::kWrongType},
      {drop(get_object(d, "list")), ErrorKind::kWrongType},
      {drop(get(d, "none")), ErrorKind::kWrongType},
      {drop(get_u8(**get(d, "list"), "x")), ErrorKind::kWrongType},  // not an object
      {drop(get_opt_u32(d, "big")), ErrorKind::kOutOfRange},
      {drop(get_opt_string(d, "flag")), ErrorKind::kWrongType},
      {drop(to_strings(**get(d, "obj"))), ErrorKind::kWrongType},
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    ASSERT_FALSE(bad[i].result) << "case " << i;
    EXPECT_EQ(bad[i].result.error().kind, bad[i].kind) << "case " << i;
  }
  EXPECT_NE(get_u32(d, "big").error().detail.find("\"big\""), std::string::npos);

  // Null and an absent member both succeed with an empty optional, so the caller cannot tell them
  // apart.
  EXPECT_EQ(*get_opt_string(d, "none"), std::nullopt);
  EXPECT_EQ(*get_opt_u64(d, "absent"), std::nullopt);
  EXPECT_EQ(*get_opt_u64(d, "big"), 5000000000u);
  EXPECT_EQ(*get_opt_bool(d, "flag"), true);
}

TEST(JsonWrite, CompactTextMatchesTheWireForm) {
  struct Case {
    Value value;
    const char* text;
  };
  // Malformed UTF-8 becomes U+FFFD, while 0x7F and the slash stay unescaped. Whole doubles keep a
  // .0 so that they read back as floats; 1e15 is written out but 1e16 takes an exponent, as does
  // 1.5e-7 but not 1.25e-5. Infinity has no JSON form and becomes null.
  const Case cases[] = {
      {Value("a\"b\\c\n\t\x01\x1f\x7f/\xc3\xa9"),
       "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f/\xc3\xa9\""},
      {Value("bad\xff"), "\"bad\xef\xbf\xbd\""},
      {Value(1.0), "1.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.5e300), "1.5e300"},
      {Value(0.0001), "0.0001"},
      {Value(1.25e-5), "0.0000125"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(Array{Value(1), Value(nullptr), Value(true)}), "[1,null,true]"},
      {Value(Object{{"k", Value(Array{})}, {"e", Value(Object{})}}), "{\"k\":[],\"e\":{}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_compact(c.value), c.text);

  const std::string text =
      R"({"b":[1,-2,2.5,"x",null,true],"a":{"k":false},"big":18446744073709551615})";
  // The text is already in compact form, so reading and writing must give it back byte for byte.
  // The last number, 2^64 - 1, would be rounded if it went through a double.
  EXPECT_EQ(to_compact(*parse(text)), text);

  Writer w;
  // The writer sets the commas and colons itself; raw puts its text in as it stands, so [7]
  // appears as an array, not as a string.
  w.begin_object().key("id").string("s").key("n").u64(3).key("list").begin_array();
  w.i64(-1).f64(2.0).null().boolean(false).begin_object().end_object().raw("[7]").end_array();
  w.key("v").value(Value(Array{Value("z")})).end_object();
  EXPECT_EQ(w.take(), R"({"id":"s","n":3,"list":[-1,2.0,null,false,{},[7]],"v":["z"]})");
  EXPECT_EQ(quote("\"q\""), R"("\"q\"")");
}

}  // namespace
}  // namespace corvane::common::json
