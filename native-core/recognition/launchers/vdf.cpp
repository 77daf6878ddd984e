/*
 * Turns a text document of quoted keys, quoted values and braces into nested maps, and looks up
 * single entries in the result. The text is first cut into tokens, which settles encoding,
 * escapes, comments and white space; a recursive descent then pairs the tokens into objects while
 * moving one shared position forward. A fault at either stage refuses the whole document, so a
 * partial map is never returned.
 */
#include "native-core/recognition/launchers/vdf.hpp"

#include "platform/common/unicode.hpp"

namespace corvane::launcher_libraries {

namespace {

using vdf_detail::Token;
using vdf_detail::TokenKind;

// Braces may nest this deep below the top level.
constexpr int kMaxDepth = 12;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strings need no white space between them: "a""b" gives two tokens. Once the text is known to be
// valid UTF-8 it can be scanned by bytes, because a quote, backslash or brace byte is then never
// part of a longer character.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  // The document is text: one invalid sequence anywhere refuses it.
  if (!common::unicode::is_valid_utf8(text)) return std::nullopt;
  std::vector<Token> tokens;
  std::size_t i = 0;
  // Any number of byte-order marks may open the document.
  while (text.substr(i).starts_with("\xEF\xBB\xBF")) i += 3;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::string value;
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        const char d = text[i++];
        if (d == '"') break;
        if (d != '\\') {
          value.push_back(d);
          continue;
        }
        if (i >= text.size()) return std::nullopt;
        // Only these four escapes are accepted, so a path must have its backslashes doubled.
        switch (text[i++]) {
          case '"': value.push_back('"'); break;
          case '\\': value.push_back('\\'); break;
          case 'n': value.push_back('\n'); break;
          case 't': value.push_back('\t'); break;
          default: return std::nullopt;
        }
      }
      tokens.push_back({TokenKind::String, std::move(value)});
    } else if (c == '/') {
      if (i + 1 >= text.size() || text[i + 1] != '/') return std::nullopt;
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (c == '{') {
      tokens.push_back({TokenKind::Open, {}});
      ++i;
    } else if (c == '}') {
      tokens.push_back({TokenKind::Close, {}});
      ++i;
    } else {
      // Stepping by the decoded length keeps `i` at the start of a character.
      const auto decoded = common::unicode::decode_at(text, i);
      if (!common::unicode::is_white_space(decoded.scalar)) return std::nullopt;
      i += decoded.length;
    }
  }
  return tokens;
}

}  // namespace

namespace vdf_detail {

// The top level has depth 0 and each open brace adds one, so twelve nested objects pass and a
// thirteenth is refused. The limit also bounds the recursion.
std::optional<Object> object(const std::vector<Token>& tokens, std::size_t& position, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  Object map;
  while (position < tokens.size() && tokens[position].kind != TokenKind::Close) {
    const Token& key_token = tokens[position++];
    if (key_token.kind != TokenKind::String) return std::nullopt;
    std::string key = ascii_lower(key_token.text);
    if (position >= tokens.size()) return std::nullopt;
    const Token& value_token = tokens[position++];
    Value value;
    if (value_token.kind == TokenKind::String) {
      value.data = value_token.text;
    } else if (value_token.kind == TokenKind::Open) {
      auto inner = object(tokens, position, depth + 1);
      // The inner call also stops when the tokens run out, so the closing brace has to be checked
      // here.
      if (!inner || position >= tokens.size() || tokens[position].kind != TokenKind::Close) {
        return std::nullopt;
      }
      ++position;
      value.data = std::move(*inner);
    } else {
      return std::nullopt;
    }
    // Keys that differ only in ASCII case collide here; neither wins, the document is refused.
    if (!map.emplace(std::move(key), std::move(value)).second) return std::nullopt;
  }
  return map;
}

}  // namespace vdf_detail

std::optional<Object> vdf(std::string_view text) {
  if (text.size() > kMaxVdfBytes) return std::nullopt;
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  std::size_t position = 0;
  auto map = vdf_detail::object(*tokens, position, 0);
  // A stray closing brace stops the top level before the end.
  if (!map || position != tokens->size()) return std::nullopt;
  return map;
}

std::optional<std::string> text(const Object& map, std::string_view key) {
  const auto it = map.find(ascii_lower(key));
  if (it == map.end() || !it->second.is_string()) return std::nullopt;
  return std::get<std::string>(it->second.data);
}

// The pointer refers into `map`, so it must not outlive that entry.
const Object* object(const Object& map, std::string_view key) {
  const auto it = map.find(ascii_lower(key));
  if (it == map.end() || !it->second.is_object()) return nullptr;
  return &std::get<Object>(it->second.data);
}

}  // namespace corvane::launcher_libraries
