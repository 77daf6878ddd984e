// The strict JSON reader as a template over what receives its events, for the readers of large
// documents that want their handler called directly (json.hpp's parse_events calls it through
// the Events interface). Not for general use: json.hpp is the interface.
//
//   class Catalogue { /* the members of json::Events, not virtual */ };
//   Catalogue handler;
//   auto read = json::parse_events_of(text, handler, {.max_bytes = kMost});
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/byte_scan.hpp"
#include "platform/common/json.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::common::json {
namespace detail {

// Numbers as the reader reports them: every integer literal starting with "-" as a signed
// integer, one beyond 64 bits as a double marked as written without fraction or exponent.
Value integer_value(std::int64_t v);
Value unsigned_value(std::uint64_t v);
Value float_value(double v, bool integer_text);

// Refused before reading: too large, or a byte-order mark.
Result<void> check_size_and_mark(std::string_view text, const ParseOptions& options);
// check_size_and_mark, and a NUL byte anywhere.
Result<void> check_text(std::string_view text, const ParseOptions& options);

// The strict reader: one pass over the text in place, no recursion (the handler bounds the
// depth), one reused buffer for strings. It refuses what RFC 8259 does not allow: white space
// other than space, tab, CR and LF, comments, single quotes, trailing commas, leading zeros,
// raw control characters and malformed UTF-8 in strings, lone surrogate escapes, numbers that
// overflow a double, and any text after the value. Integers that fit 64 bits keep their exact
// value; others arrive as doubles marked as written without fraction or exponent.
template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, Handler& handler)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

  bool run() {
    for (;;) {
      if (!value()) return false;
      // After a value: close what ends here, then move on to the next element or member.
      for (;;) {
        skip_white_space();
        if (closers_.empty()) return p_ == end_ || refuse();
        if (p_ == end_) return refuse();
        const char c = *p_++;
        if (c == ',') {
          if (closers_.back() == '}' && !member_name()) return false;
          break;
        }
        if (c != closers_.back()) return refuse();
        closers_.pop_back();
        if (!(c == '}' ? handler_.end_object() : handler_.end_array())) return false;
      }
    }
  }

 private:
  // One value, or the first scalar inside the containers that open here.
  bool value() {
    for (;;) {
      skip_white_space();
      if (p_ == end_) return refuse();
      switch (*p_) {
        case '{':
          ++p_;
          if (!handler_.start_object()) return false;
          skip_white_space();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            return handler_.end_object();
          }
          closers_.push_back('}');
          if (!member_name()) return false;
          continue;
        case '[':
          ++p_;
          if (!handler_.start_array()) return false;
          skip_white_space();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            return handler_.end_array();
          }
          closers_.push_back(']');
          continue;
        case '"':
          return string() && handler_.string(text_);
        case 't':
          return literal("true") && handler_.boolean(true);
        case 'f':
          return literal("false") && handler_.boolean(false);
        case 'n':
          return literal("null") && handler_.null();
        default:
          return number();
      }
    }
  }

  // `"name" :` before a member's value.
  bool member_name() {
    skip_white_space();
    if (p_ == end_ || *p_ != '"') return refuse();
    if (!string() || !handler_.key(text_)) return false;
    skip_white_space();
    if (p_ == end_ || *p_ != ':') return refuse();
    ++p_;
    return true;
  }

  void skip_white_space() {
    // Mostly there is none: every white space byte is below the quote.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool refuse() { return handler_.parse_error(static_cast<std::size_t>(p_ - begin_)); }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return refuse();
    }
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool digits() {
    if (p_ == end_ || !digit(*p_)) return refuse();
    while (p_ != end_ && digit(*p_)) ++p_;
    return true;
  }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) return handler_.number_integer(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) return handler_.number_unsigned(v);
      }
    }
    double v = 0;
    if (std::from_chars(start, p_, v).ec != std::errc()) {
      // Out of range: strtod tells an underflow (a tiny value, kept) from an overflow (refused).
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
      const std::string text(start, p_);
      v = strtod_l(text.c_str(), nullptr, c_locale);
    }
    if (!std::isfinite(v)) return refuse();
    return handler_.number_float(v, integer);
  }

  // A string from the opening quote on, into text_: the bytes in place when nothing is escaped,
  // else unescaped into buffer_.
  bool string() {
    ++p_;
    const char* run = p_;
    // Mostly plain bytes up to the closing quote, read here; the rest on its own.
    if (skip_plain()) [[likely]] {
      text_ = std::string_view(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      return true;
    }
    return string_rest(run);
  }

  // The string from `run` on, where skip_plain stopped before its closing quote.
  [[gnu::noinline]] bool string_rest(const char* run) {
    bool escaped = false;
    for (;;) {
      if (p_ == end_) return refuse();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          buffer_.append(run, p_);
          text_ = buffer_;
        } else {
          text_ = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) buffer_.clear();
        escaped = true;
        buffer_.append(run, p_);
        if (!escape()) return false;
        run = p_;
      } else if (c < 0x80 || !utf8_sequence()) {
        return refuse();  // a raw control character, or malformed UTF-8
      }
      skip_plain();
    }
  }

  // Past the bytes a string holds as they are: sixteen at a time while sixteen remain, then
  // eight at a time while eight remain. True when it stopped at a quote: the sixteen-byte steps
  // tell that from the bytes already compared, not by reading the byte again once it is found.
  bool skip_plain() {
    namespace bytes = common::bytes;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote)));
      // Signed, bytes from 0x80 on are below the space too.
      const auto others = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(chunk, backslash), _mm_cmplt_epi8(chunk, space))));
      if (const unsigned stops = quotes | others; stops != 0) {
        const int at = std::countr_zero(stops);
        p_ += at;
        return ((quotes >> at) & 1) != 0;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8) {
      const uint64_t word = bytes::load(p_);
      const uint64_t stops = bytes::high(word) | bytes::below(word, 0x20) |
                             bytes::equal(word, '"') | bytes::equal(word, '\\');
      if (stops != 0) {
        p_ += bytes::first(stops);
        return *p_ == '"';
      }
      p_ += 8;
    }
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    return p_ != end_ && *p_ == '"';
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, no surrogates).
  bool utf8_sequence() {
    const auto byte = [&](std::size_t i) {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    const unsigned lead = byte(0);
    const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      const unsigned b = byte(i);
      return b >= lo && b <= hi;
    };
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = cont(1) ? 2 : 0;
    } else if (lead == 0xE0) {
      length = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if (lead == 0xED) {
      length = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = cont(1) && cont(2) ? 3 : 0;
    } else if (lead == 0xF0) {
      length = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (lead == 0xF4) {
      length = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    p_ += length;
    return length != 0;
  }

  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      const int d = digit(c)                 ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (d < 0) return false;
      out = out << 4 | static_cast<char32_t>(d);
    }
    return true;
  }

  // After a backslash; surrogate escapes must come as a high-low pair.
  bool escape() {
    ++p_;
    if (p_ == end_) return refuse();
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buffer_.push_back(c);
        return true;
      case 'b':
        buffer_.push_back('\b');
        return true;
      case 'f':
        buffer_.push_back('\f');
        return true;
      case 'n':
        buffer_.push_back('\n');
        return true;
      case 'r':
        buffer_.push_back('\r');
        return true;
      case 't':
        buffer_.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return refuse();
    }
    char32_t unit = 0;
    if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return refuse();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      char32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return refuse();
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return refuse();
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    unicode::append_utf8(buffer_, unit);
    return true;
  }

  // Bytes a string holds as they are: printable ASCII other than the quote and the backslash.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  const char* begin_;
  const char* p_;
  const char* end_;
  Handler& handler_;
  std::string closers_;    // '}' or ']' per open container
  std::string_view text_;  // the last string read
  std::string buffer_;
};

// Passes the reader's events on to the caller's handler (json::Events or a class with the same
// members) with the depth limit and the duplicate-key refusal, without building a tree.
template <class Handler>
class Streamer {
 public:
  Streamer(Handler& events, const ParseOptions& options) : events_(events), options_(options) {}

  bool null() { return scalar(Value()); }
  bool boolean(bool b) { return scalar(Value(b)); }
  bool number_integer(std::int64_t v) { return scalar(integer_value(v)); }
  bool number_unsigned(std::uint64_t v) { return scalar(unsigned_value(v)); }
  bool number_float(double v, bool integer_text) { return scalar(float_value(v, integer_text)); }
  bool string(std::string_view s) { return consumer(events_.string(s)); }

  bool start_object() {
    if (!open()) return false;
    objects_.emplace_back();
    return consumer(events_.begin_object());
  }
  bool key(std::string_view k) {
    std::vector<std::string>& keys = objects_.back();
    // Objects are small where this reader is used; a linear check keeps them cheap.
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) {
      return fail(Error{ErrorKind::kDuplicateKey, "duplicate member \"" + std::string(k) + "\""});
    }
    keys.emplace_back(k);
    return consumer(events_.key(std::string(k)));
  }
  bool end_object() {
    --depth_;
    objects_.pop_back();
    return consumer(events_.end_object());
  }
  bool start_array() { return open() && consumer(events_.begin_array()); }
  bool end_array() {
    --depth_;
    return consumer(events_.end_array());
  }

  bool parse_error(std::size_t position) {
    return fail(Error{ErrorKind::kSyntax, "invalid JSON near byte " + std::to_string(position)});
  }

  Result<void> finish(bool ok) {
    if (error_) return std::unexpected(*error_);
    if (!ok) return std::unexpected(Error{ErrorKind::kSyntax, "invalid JSON"});
    return {};
  }

 private:
  bool scalar(Value v) { return consumer(events_.scalar(std::move(v))); }
  bool consumer(bool ok) { return ok || not_expected(); }
  [[gnu::noinline]] bool not_expected() {
    return fail(Error{ErrorKind::kWrongType, "not the expected document"});
  }
  bool fail(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }
  bool open() {
    if (depth_ >= options_.max_depth) [[unlikely]]
      return too_deep();
    ++depth_;
    return true;
  }
  [[gnu::noinline]] bool too_deep() {
    return fail(Error{ErrorKind::kTooDeep,
                      "nested deeper than " + std::to_string(options_.max_depth) + " levels"});
  }

  Handler& events_;
  const ParseOptions& options_;
  std::size_t depth_ = 0;
  std::vector<std::vector<std::string>> objects_;  // the keys of each open object
  std::optional<Error> error_;
};

}  // namespace detail

// parse_events with the handler's members called directly: the same checks and events.
template <class Handler>
Result<void> parse_events_of(std::string_view text, Handler& events,
                             const ParseOptions& options = {}) {
  // The reader refuses a NUL byte wherever it stands (as a raw control character in a string,
  // as text that is no JSON elsewhere): a large document is not read one more time to find one.
  if (auto checked = detail::check_size_and_mark(text, options); !checked) return checked;
  detail::Streamer<Handler> streamer(events, options);
  const bool ok = detail::Reader<detail::Streamer<Handler>>(text, streamer).run();
  return streamer.finish(ok);
}

}  // namespace corvane::common::json
