#include "native-core/recognition/catalog/normalize.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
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

// By length: the generic words of that length, as bits of their places in kGenericWords.
constexpr auto kGenericWordsOfSize = [] {
  static_assert(kGenericWords.size() <= 32);
  std::array<uint32_t, kLongestGenericWords + 1> of_size{};
  for (std::size_t i = 0; i < kGenericWords.size(); ++i) {
    of_size[kGenericWords[i].size()] |= 1u << i;
  }
  return of_size;
}();

bool is_generic(std::string_view words) {
  if (words.size() > kLongestGenericWords) return false;
  for (uint32_t left = kGenericWordsOfSize[words.size()]; left != 0; left &= left - 1) {
    if (kGenericWords[static_cast<std::size_t>(std::countr_zero(left))] == words) return true;
  }
  return false;
}

// What lower_ascii found in a text.
enum class Ascii : uint8_t {
  kSingleSpaced,  // plain ASCII whose words are apart by single spaces: lowered
  kSpaced,        // plain ASCII where spaces need collapsing
  kControl,       // ASCII with a control character
  kOther,         // beyond ASCII
};

// Whether two dots follow each other somewhere in `text`, eight bytes at a time.
bool dot_dot(std::string_view text) {
  namespace bytes = common::bytes;
  uint64_t dot_before = 0;  // the high bit of the first byte, where the last byte read was a dot
  const auto pair = [&](uint64_t word) {
    const uint64_t dots = bytes::within(word, '.', '.');
    const bool found = (dots & ((dots << 8) | dot_before)) != 0;
    dot_before = (dots >> 56) & 0x80;
    return found;
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (pair(bytes::load(text.data() + i))) return true;
  }
  return i < text.size() && pair(bytes::load_tail(text, 0));
}

#if defined(__SSE2__)
// Sixteen bytes of text shorter than sixteen, then `pad` bytes: read as two words, without
// reading past the text.
__m128i load_short(std::string_view text, unsigned char pad) {
  namespace bytes = common::bytes;
  const uint64_t pads = bytes::kOnes * pad;
  if (text.size() < 8) {
    return _mm_set_epi64x(
        static_cast<long long>(pads),
        static_cast<long long>(text.empty() ? pads : bytes::load_tail(text, pad)));
  }
  const std::string_view rest = text.substr(8);
  return _mm_set_epi64x(static_cast<long long>(rest.empty() ? pads : bytes::load_tail(rest, pad)),
                        static_cast<long long>(bytes::load(text.data())));
}
#endif

// Lower-cases ASCII text sixteen bytes at a time (eight without SSE2), counting its letters (with
// SSE2 only as far as kMinLetters is concerned) and telling plain text (`words` unspecified unless
// it is kSingleSpaced) from the rest.
Ascii lower_ascii(std::string_view text, std::string& words, std::size_t& letters) {
  const bool edges = !text.empty() && text.front() != ' ' && text.back() != ' ';
  letters = 0;
#if defined(__SSE2__)
  __m128i high_bytes = _mm_setzero_si128();
  __m128i controls = _mm_setzero_si128();
  unsigned double_spaces = 0;
  unsigned space_before = 0;  // bit 0, where the last byte read was a space
  // `fresh`: the bytes not lowered before (an overlapping last load reads some twice).
  const auto lower = [&](__m128i chunk, unsigned fresh) {
    high_bytes = _mm_or_si128(high_bytes, chunk);
    // Signed, bytes from 0x80 on are below the space too; they count as non-ASCII first.
    controls = _mm_or_si128(controls, _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)),
                                                   _mm_cmpeq_epi8(chunk, _mm_set1_epi8(0x7F))));
    const auto spaces =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' '))));
    double_spaces |= spaces & ((spaces << 1) | space_before);
    space_before = spaces >> 15;
    const __m128i capitals = _mm_and_si128(_mm_cmpgt_epi8(chunk, _mm_set1_epi8('A' - 1)),
                                           _mm_cmplt_epi8(chunk, _mm_set1_epi8('Z' + 1)));
    const __m128i lowered = _mm_or_si128(chunk, _mm_and_si128(capitals, _mm_set1_epi8(0x20)));
    const __m128i small = _mm_and_si128(_mm_cmpgt_epi8(lowered, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(lowered, _mm_set1_epi8('z' + 1)));
    // Counted only as far as the words need, three a chunk at most (without a population count
    // instruction).
    static_assert(kMinLetters == 3);
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(small)) & fresh;
    const unsigned past_one = found & (found - 1);
    letters += (found != 0) + (past_one != 0) + ((past_one & (past_one - 1)) != 0);
    return lowered;
  };
  // Room for a whole last chunk past the text.
  words.resize_and_overwrite(text.size() + 16, [&](char* out, std::size_t) {
    const std::size_t size = text.size();
    const char* in = text.data();
    if (size < 16) {
      // Padded with a byte that is neither a letter, a space nor a control.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lower(load_short(text, '0'), 0xFFFF));
      return size;
    }
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lower(chunk, 0xFFFF));
    }
    if (i < size) {
      // The last sixteen bytes: pairs of spaces across its start were seen already.
      space_before = 0;
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size - 16));
      const unsigned fresh = 0xFFFFu << (16 - (size - i)) & 0xFFFF;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size - 16), lower(chunk, fresh));
    }
    return size;
  });
  // A control found beside a non-ASCII byte may be false: such text takes the slow path.
  if (_mm_movemask_epi8(high_bytes) != 0) return Ascii::kOther;
  if (_mm_movemask_epi8(controls) != 0) return Ascii::kControl;
  return edges && double_spaces == 0 ? Ascii::kSingleSpaced : Ascii::kSpaced;
#else
  namespace bytes = common::bytes;
  bool single = edges;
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
#endif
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

std::optional<std::size_t> entry_file_at(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('>')) return std::nullopt;
#if defined(__SSE2__)
  __m128i high_bytes = _mm_setzero_si128();
  __m128i refused = _mm_setzero_si128();  // controls and capitals
  unsigned dot_dots = 0;
  unsigned dot_before = 0;  // bit 0, where the last byte read was a dot
  std::size_t file = 0;
  const auto look = [&](__m128i chunk, std::size_t at) {
    high_bytes = _mm_or_si128(high_bytes, chunk);
    // Signed, bytes from 0x80 on are below the space too; they count as non-ASCII first.
    const __m128i capitals = _mm_and_si128(_mm_cmpgt_epi8(chunk, _mm_set1_epi8('A' - 1)),
                                           _mm_cmplt_epi8(chunk, _mm_set1_epi8('Z' + 1)));
    refused =
        _mm_or_si128(refused, _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)),
                                                        _mm_cmpeq_epi8(chunk, _mm_set1_epi8(0x7F))),
                                           capitals));
    const auto dots =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('.'))));
    dot_dots |= dots & ((dots << 1) | dot_before);
    dot_before = dots >> 15;
    const auto slashes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('/'))));
    if (slashes != 0) file = at + static_cast<std::size_t>(std::bit_width(slashes));
  };
  const std::size_t size = name.size();
  if (size < 16) {
    look(load_short(name, '0'), 0);  // a byte that is none of those looked for
  } else {
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
      look(_mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data() + i)), i);
    }
    if (i < size) {
      // The last sixteen bytes: two dots across its start were seen already.
      dot_before = 0;
      look(_mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data() + size - 16)), size - 16);
    }
  }
  if (_mm_movemask_epi8(high_bytes) == 0) {
    if (_mm_movemask_epi8(refused) != 0 || dot_dots != 0) return std::nullopt;
    return file;
  }
#endif
  if (!clean_lower_case(name) || dot_dot(name)) return std::nullopt;
  return name.size() - file_name(name).size();
}

namespace {

// normalize_into for clean text beyond ASCII: each character lower-cased on its own (no
// context-dependent forms), without the marks.
bool normalize_other(std::string_view text, std::string& words) {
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
  std::size_t letters = 0;
  for (std::size_t i = 0; i < words.size() && letters < kMinLetters;) {
    const auto d = unicode::decode_at(words, i);
    if (unicode::is_alphabetic(d.scalar)) ++letters;
    i += d.length;
  }
  return letters >= kMinLetters && !is_generic(words);
}

}  // namespace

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
  return clean_text(text) && normalize_other(text, words);
}

CleanWords clean_words(std::string_view text, std::string& words) {
  if (text.size() > kMaxTitleBytes)
    return clean_text(text) ? CleanWords::kNone : CleanWords::kUnclean;
  std::size_t letters = 0;
  bool found = false;
  switch (lower_ascii(text, words, letters)) {
    case Ascii::kSingleSpaced:
      found = letters >= kMinLetters && !is_generic(words);
      break;
    case Ascii::kSpaced:
      found = normalize_spaced_ascii(text, words);
      break;
    case Ascii::kControl:
      return CleanWords::kUnclean;
    case Ascii::kOther:
      if (!clean_text(text)) return CleanWords::kUnclean;
      found = normalize_other(text, words);
      break;
  }
  return found ? CleanWords::kWords : CleanWords::kNone;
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
