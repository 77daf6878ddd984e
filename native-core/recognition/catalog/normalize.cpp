#include "native-core/recognition/catalog/normalize.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/common/byte_scan.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::game_catalog {

namespace unicode = common::unicode;

namespace {

constexpr std::size_t kMinLetters = 3;

constexpr std::array<std::string_view, 27> kGenericWords{
    "app",   "application", "beta",    "client", "demo",    "editor",   "engine",
    "game",  "game client", "games",   "helper", "host",    "launcher", "main",
    "play",  "player",      "runtime", "server", "service", "setup",    "start",
    "steam", "test",        "unity",   "unreal", "update",  "updater"};

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

constexpr std::size_t kLongestGenericWords = [] {
  std::size_t longest = 0;
  for (const std::string_view words : kGenericWords) longest = std::max(longest, words.size());
  return longest;
}();

bool is_generic(std::string_view words) {
  return words.size() <= kLongestGenericWords &&
         std::find(kGenericWords.begin(), kGenericWords.end(), words) != kGenericWords.end();
}

// What lower_ascii found in a text.
enum class Ascii : uint8_t {
  kSingleSpaced,  // plain ASCII whose words are apart by single spaces: lowered
  kSpaced,        // plain ASCII where spaces need collapsing
  kControl,       // ASCII with a control character
  kOther,         // beyond ASCII
};

// Lower-cases ASCII text eight bytes at a time, counting its letters and telling plain text
// (`words` unspecified unless it is kSingleSpaced) from the rest.
Ascii lower_ascii(std::string_view text, std::string& words, std::size_t& letters) {
  namespace bytes = common::bytes;
  bool single = !text.empty() && text.front() != ' ' && text.back() != ' ';
  uint64_t space_before = 0;  // the high bit of the first byte, where the last one read was a space
  uint64_t high_bytes = 0;
  uint64_t controls = 0;
  const auto lower = [&](uint64_t word) {
    high_bytes |= bytes::high(word);
    controls |= bytes::below(word, 0x20) | bytes::equal(word, 0x7F);
    const uint64_t spaces = bytes::within(word, ' ', ' ');
    single = single && (spaces & ((spaces >> 8) | space_before)) == 0;
    space_before = (spaces >> 56) & 0x80;
    const uint64_t lowered = word | (bytes::within(word, 'A', 'Z') >> 2);  // 'A' + 0x20 is 'a'
    letters += bytes::count(bytes::within(lowered, 'a', 'z'));
    return lowered;
  };
  letters = 0;
  // The room is given as text.size() again: g++ 12 passes a grown capacity instead when it grows.
  words.resize_and_overwrite(text.size(), [&](char* out, std::size_t) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      const uint64_t lowered = lower(bytes::load(text.data() + i));
      std::memcpy(out + i, &lowered, 8);
    }
    if (i < size) {
      const uint64_t lowered = lower(bytes::load_tail(text, '0'));  // neither a letter nor a space
      std::memcpy(out + i, &lowered, size - i);
    }
    return size;
  });
  // A control found beside a non-ASCII byte may be false: such text takes the slow path.
  if (high_bytes != 0) return Ascii::kOther;
  if (controls != 0) return Ascii::kControl;
  return single ? Ascii::kSingleSpaced : Ascii::kSpaced;
}

// Plain ASCII text without control characters whose spaces need collapsing: no marks to drop,
// one-byte case mapping, and the space as the only white space.
bool normalize_spaced_ascii(std::string_view text, std::string& words) {
  std::size_t letters = 0;
  words.resize_and_overwrite(text.size(), [&](char* out, std::size_t) {
    char* end = out;
    bool pending_space = false;
    for (const char raw : text) {
      const auto c = static_cast<unsigned char>(raw);
      if (c == ' ') {
        pending_space = end != out;
        continue;
      }
      if (pending_space) {
        *end++ = ' ';
        pending_space = false;
      }
      const bool capital = static_cast<unsigned>(c - 'A') < 26;
      const auto lower = static_cast<unsigned char>(capital ? c + ('a' - 'A') : c);
      letters += static_cast<unsigned>(lower - 'a') < 26;
      *end++ = static_cast<char>(lower);
    }
    return static_cast<std::size_t>(end - out);
  });
  return letters >= kMinLetters && !is_generic(words);
}

}  // namespace

bool clean_text(std::string_view text) {
  const auto found = common::bytes::scan(text);
  if (!found.non_ascii) return !found.control;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    const auto d = unicode::decode_at(text, i);
    if (!d.valid || is_control(d.scalar)) return false;
    i += d.length;
  }
  return true;
}

bool clean_lower_case(std::string_view text) {
  const auto found = common::bytes::scan(text);
  if (!found.non_ascii) return !found.control && !found.capital;
  return clean_text(text) && unicode::to_lower(text) == text;
}

std::string_view file_name(std::string_view path) {
  const auto* slash =
      path.empty() ? nullptr : static_cast<const char*>(memrchr(path.data(), '/', path.size()));
  return slash == nullptr ? path : path.substr(static_cast<std::size_t>(slash - path.data()) + 1);
}

bool normalize_into(std::string_view text, std::string& words) {
  if (text.size() > kMaxTitleBytes) return false;
  // Most titles are plain ASCII, lowered as they are scanned.
  std::size_t letters = 0;
  switch (lower_ascii(text, words, letters)) {
    case Ascii::kSingleSpaced:
      return letters >= kMinLetters && !is_generic(words);
    case Ascii::kSpaced:
      return normalize_spaced_ascii(text, words);
    case Ascii::kControl:
      return false;
    case Ascii::kOther:
      break;
  }
  if (!clean_text(text)) return false;
  // Lower-case each character on its own (no context-dependent forms), without the marks.
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode_at(text, i);
    const std::string_view piece = text.substr(i, d.length);
    i += d.length;
    if (d.scalar == U'\u00A9' || d.scalar == U'\u00AE' || d.scalar == U'\u2122') continue;
    if (d.scalar < 0x80) {
      const char c = static_cast<char>(d.scalar);
      lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      lowered += unicode::to_lower(piece);
    }
  }
  words = unicode::collapse_white_space(lowered);
  letters = 0;
  for (std::size_t i = 0; i < words.size() && letters < kMinLetters;) {
    const auto d = unicode::decode_at(words, i);
    if (unicode::is_alphabetic(d.scalar)) ++letters;
    i += d.length;
  }
  return letters >= kMinLetters && !is_generic(words);
}

std::optional<std::string> normalize_title(std::string_view text) {
  std::string words;
  if (!normalize_into(text, words)) return std::nullopt;
  return words;
}

std::optional<std::string> match_target(Platform platform, std::string_view path) {
  if (!unicode::is_valid_utf8(path)) return std::nullopt;
  std::string target = unicode::to_lower(path);
  std::replace(target.begin(), target.end(), '\\', '/');
  if (platform == Platform::Windows) return target;
  static constexpr std::string_view kBundleExecutable = ".app/contents/macos/";
  const std::size_t at = target.find(kBundleExecutable);
  if (at == std::string::npos) return std::nullopt;
  target.resize(at + 4);
  return target;
}

}  // namespace corvane::game_catalog
