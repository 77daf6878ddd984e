// Strict JSON: a reader that builds a value tree and refuses what a lenient parser would let
// through (json_reader.cpp, over the reader template of json_events.hpp), the value tree with
// helpers to read objects member by member (json_value.cpp), and a compact writer
// (json_writer.cpp).
//
//   namespace json = corvane::common::json;
//   auto doc = json::parse(body, {.max_bytes = 131'072});     // size checked before parsing
//   if (!doc) return std::unexpected("Unexpected session sharing reply.");  // caller's own text
//   if (auto ok = json::expect_exact_members(*doc, {"id", "count"}); !ok) ...
//   auto id = json::get_string(*doc, "id");                  // expected<string, Error>
//   auto count = json::get_u32(*doc, "count");               // integer that fits u32, else error
//   auto note = json::get_opt_string(*doc, "note");          // absent or null -> nullopt
//   for (const json::Member& m : *doc->as_object()) ...      // members in document order
//   const json::Value* v = doc->find("id");                  // nullptr when absent
//   std::optional<std::uint64_t> n = v->as_u64();            // exact conversions on a value
//
//   json::Writer w;                                           // compact, no white space
//   w.begin_object().key("id").string(id).key("n").u64(3).end_object();
//   std::string text = w.take();                              // {"id":"...","n":3}
//   std::string again = json::to_compact(*doc);
//
// The reader refuses: duplicate object keys (unless asked to keep the last), nesting deeper than
// max_depth, text over max_bytes, a byte-order mark, comments, trailing text, invalid UTF-8,
// lone surrogate escapes and numbers too large for a double. Integers keep their exact value:
// as_u64/as_i64/as_u32... succeed only for numbers written without fraction or exponent that fit.
// Errors carry a kind and a short English detail for diagnostics; callers show their own texts.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvane::common::json {

enum class ErrorKind {
  kTooLarge,       // text over max_bytes
  kSyntax,         // not one well-formed JSON value
  kTooDeep,        // arrays/objects nested deeper than max_depth
  kDuplicateKey,   // a member name given twice in one object
  kMissingMember,  // a required member is absent
  kUnknownMember,  // a member outside the expected set
  kWrongType,      // e.g. a string where a number was expected
  kOutOfRange,     // an integer that does not fit the asked width, or a fraction
};

struct Error {
  ErrorKind kind;
  std::string detail;
};

template <class T>
using Result = std::expected<T, Error>;

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // document order; keys unique unless parsed with kKeepLast

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t);
  Value(bool b);
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        data_ = Number{Number::kNegative, 0, static_cast<std::int64_t>(v), 0.0};
        return;
      }
    }
    data_ = Number{Number::kUnsigned, static_cast<std::uint64_t>(v), 0, 0.0};
  }
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  // A number written without fraction or exponent (whether or not it fits 64 bits).
  bool is_integer() const;

  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int32_t> as_i32() const;
  std::optional<std::uint32_t> as_u32() const;
  std::optional<std::uint16_t> as_u16() const;
  std::optional<std::uint8_t> as_u8() const;
  // Any number (integers included).
  std::optional<double> as_f64() const;
  const std::string* as_string() const;
  std::string* as_string();
  const Array* as_array() const;
  const Object* as_object() const;
  Array* as_array();
  Object* as_object();

  // The member of an object with this name; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct Access;
  struct Number {
    enum Form : std::uint8_t { kUnsigned, kNegative, kFloat, kBigInteger } form;
    std::uint64_t u;
    std::int64_t i;
    double f;
    friend bool operator==(const Number&, const Number&) = default;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(double d) : data_(Number{Number::kFloat, 0, 0, d}) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}

// kKeepAll keeps every member in document order (find() gives the first) for readers that
// judge a repeated name themselves, e.g. refusing it only among the members they read.
enum class DuplicateKeys { kRefuse, kKeepLast, kKeepAll };

struct ParseOptions {
  std::size_t max_bytes = 8 * 1024 * 1024;
  // Arrays and objects may nest this deep (the outermost counts as 1).
  std::size_t max_depth = 128;
  DuplicateKeys duplicates = DuplicateKeys::kRefuse;
};

// Parses exactly one JSON value, white space around it allowed.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// --- Reading a large document straight into the caller's records ---
//
// The same checks as parse() (size, byte-order mark, syntax, depth, exact numbers), duplicate
// keys always refused, without building a tree: scalars arrive as Values, containers as
// begin/end events, in document order. A handler returning false stops the reading with
// kWrongType.
class Events {
 public:
  virtual bool scalar(Value&& value) = 0;  // null, boolean, number or string
  // A string value, valid during the call; by default passed on to scalar().
  virtual bool string(std::string_view text) { return scalar(Value(text)); }
  virtual bool key(std::string&& name) = 0;
  virtual bool begin_object() = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;

 protected:
  ~Events() = default;
};

Result<void> parse_events(std::string_view text, Events& events, const ParseOptions& options = {});

// --- Reading objects strictly. `object` must be an object (kWrongType otherwise). ---

// Every name present and no other member.
Result<void> expect_exact_members(const Value& object,
                                  std::initializer_list<std::string_view> names);
// No member outside `names` (any of them may be absent).
Result<void> expect_known_members(const Value& object,
                                  std::initializer_list<std::string_view> names);
// Every name present (other members allowed).
Result<void> expect_members(const Value& object, std::initializer_list<std::string_view> names);

// Required members: kMissingMember when absent, kWrongType or kOutOfRange when unfit.
// Null counts as a wrong type here.
Result<const Value*> get(const Value& object, std::string_view name);
Result<bool> get_bool(const Value& object, std::string_view name);
Result<std::int64_t> get_i64(const Value& object, std::string_view name);
Result<std::uint64_t> get_u64(const Value& object, std::string_view name);
Result<std::int32_t> get_i32(const Value& object, std::string_view name);
Result<std::uint32_t> get_u32(const Value& object, std::string_view name);
Result<std::uint16_t> get_u16(const Value& object, std::string_view name);
Result<std::uint8_t> get_u8(const Value& object, std::string_view name);
Result<double> get_f64(const Value& object, std::string_view name);
Result<std::string> get_string(const Value& object, std::string_view name);
Result<const Array*> get_array(const Value& object, std::string_view name);
// The member, checked to be an object.
Result<const Value*> get_object(const Value& object, std::string_view name);

// Optional members: absent or null gives nullopt; anything else must fit.
Result<std::optional<bool>> get_opt_bool(const Value& object, std::string_view name);
Result<std::optional<std::int64_t>> get_opt_i64(const Value& object, std::string_view name);
Result<std::optional<std::uint64_t>> get_opt_u64(const Value& object, std::string_view name);
Result<std::optional<std::uint32_t>> get_opt_u32(const Value& object, std::string_view name);
Result<std::optional<double>> get_opt_f64(const Value& object, std::string_view name);
Result<std::optional<std::string>> get_opt_string(const Value& object, std::string_view name);

// The same checks on a bare value (an array element, a document root).
Result<std::uint64_t> to_u64(const Value& value);
Result<std::int64_t> to_i64(const Value& value);
Result<std::uint32_t> to_u32(const Value& value);
Result<std::string> to_string(const Value& value);
// An array whose every element is a string.
Result<std::vector<std::string>> to_strings(const Value& value);

// --- Writing ---

// Compact text: no white space, members in stored order, strings escaped as serde_json does
// ("\"", "\\", \b \f \n \r \t, other controls as \u00xx; nothing else escaped, invalid UTF-8
// replaced by U+FFFD), floats in shortest round-trip form ("1.0", "1e20", "-0.0"), non-finite
// floats as null.
std::string to_compact(const Value& value);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // An object member's name; the next value written is its value.
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& boolean(bool b);
  Writer& null();
  Writer& i64(std::int64_t v);
  Writer& u64(std::uint64_t v);
  Writer& f64(double v);
  Writer& value(const Value& v);
  // Already-serialised JSON, inserted as one value.
  Writer& raw(std::string_view json_text);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  Writer& put(std::string_view text);
  Writer& open(char bracket);
  Writer& close(char bracket);
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// JSON string literal of `text` (with quotes), escaped as to_compact does.
std::string quote(std::string_view text);

}  // namespace corvane::common::json
