#pragma once

// Reading backend JSON bodies the way their formats demand: a document tree that keeps every
// object member in order, duplicates included, so that each reader can refuse a key it needs
// when it appears twice while ignoring keys it does not know. Integers keep their sign and
// width, so a negative number, a fraction or a too-large value never passes as an unsigned.
// Nesting deeper than 128 levels is refused (bounded memory and stack).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::json_body {

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;                            // Kind::Int (negative numbers)
  std::uint64_t unsigned_ = 0;                         // Kind::Uint (non-negative integers)
  double real = 0;                                     // Kind::Float
  std::string text;                                    // Kind::String
  std::vector<Value> items;                            // Kind::Array
  std::vector<std::pair<std::string, Value>> members;  // Kind::Object, in document order

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
};

// The whole text as one JSON value; nullopt for a syntax error or nesting over 128 levels.
std::optional<Value> parse(std::string_view text);

enum class FieldError : std::uint8_t { NotObject, Duplicate };

// The member `key` of `object`: null when missing, an error when `object` is not an object or
// holds `key` more than once.
std::expected<const Value*, FieldError> field(const Value& object, std::string_view key);

std::optional<bool> as_bool(const Value& value);
std::optional<std::string> as_string(const Value& value);
std::optional<std::uint32_t> as_u32(const Value& value);
std::optional<std::uint64_t> as_u64(const Value& value);
// Any JSON number.
std::optional<double> as_f64(const Value& value);

// The refusal code of an error body: `code` when it is text, else `error` when it is text
// (each may also be null or missing); nullopt when the body is not such an object.
std::optional<std::string> parse_error_code(std::string_view body);

}  // namespace corvane::json_body
