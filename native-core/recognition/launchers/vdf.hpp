// Strict reader of Steam's text key-value files (libraryfolders.vdf, appmanifest_*.acf).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::launcher_libraries {

struct Value;
// Keys are lower-cased in ASCII when read and compared as bytes.
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::string, Object> data;

  bool is_string() const { return std::holds_alternative<std::string>(data); }
  bool is_object() const { return std::holds_alternative<Object>(data); }
};

// Longest document accepted, in bytes.
inline constexpr std::size_t kMaxVdfBytes = 262'144;

// Parses a whole document; any fault outside the grammar gives nothing.
std::optional<Object> vdf(std::string_view text);

namespace vdf_detail {
enum class TokenKind { String, Open, Close };
struct Token {
  TokenKind kind;
  std::string text;
};
// Reads pairs from `position` until a closing brace (left in place) or the end of the tokens.
std::optional<Object> object(const std::vector<Token>& tokens, std::size_t& position, int depth);
}  // namespace vdf_detail

// The string value under `key` (matched in ASCII lower case), when it is a string.
std::optional<std::string> text(const Object& map, std::string_view key);
// The object under `key` (matched in ASCII lower case), when it is an object.
const Object* object(const Object& map, std::string_view key);

}  // namespace corvane::launcher_libraries
