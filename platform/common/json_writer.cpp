// Writing compact JSON text.
#include "platform/common/json.hpp"

#include <charconv>
#include <cmath>

#include "platform/common/unicode.hpp"

namespace corvane::common::json {

namespace {

// Appends text as a quoted JSON string, one decoded scalar at a time. Each step advances by
// d.length, for invalid input too, which is what ends the loop.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::decode_at(text, i);
    if (!d.valid) {
      // Bytes that do not decode are replaced instead of copied, so they cannot carry malformed
      // UTF-8 into the output.
      unicode::append_utf8(out, unicode::kReplacement);
      i += d.length;
      continue;
    }
    const char32_t c = d.scalar;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          // Copies the original bytes of the scalar, so non-ASCII text stays as UTF-8 and is not
          // escaped.
          out.append(text.substr(i, d.length));
        }
    }
    i += d.length;
  }
  out.push_back('"');
}

// Shortest round-trip digits laid out as serde_json (ryu) does.
void append_float(std::string& out, double v) {
  // JSON has no spelling for NaN or infinity, so they become null and do not read back as numbers.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    // -0.0 compares equal to 0, so the sign bit is needed to keep its minus.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double.
  // Scientific form splits cleanly into digits and exponent: 1234.5 becomes 1.2345e+03.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // parse.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point within the digits
  // How many zeros must follow the digits to reach the decimal point; negative when the point
  // falls inside or before them. For 1234.5 the digits are 12345, kk is 4 and k is -1, which gives
  // 1234.5 below.
  const int k = kk - length;
  // Whole numbers of up to 16 digits keep a trailing .0 so they still look like floats: 1e15 has
  // kk 16 and is written out in full, 1e16 has kk 17 and stays 1e16.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// Recurses once per nesting level, so stack use follows the depth of the value.
void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kBool:
      out += *v.as_bool() ? "true" : "false";
      break;
    case Kind::kNumber: {
      // as_u64 takes the non-negative integers and as_i64 the negative ones. Floats and big
      // integers are what remains, and as_f64 has a value for both.
      if (auto u = v.as_u64()) {
        out += std::to_string(*u);
      } else if (auto i = v.as_i64()) {
        out += std::to_string(*i);
      } else {
        append_float(out, *v.as_f64());
      }
      break;
    }
    case Kind::kString:
      append_escaped(out, *v.as_string());
      break;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : *v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, m.key);
        out.push_back(':');
        append_value(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string to_compact(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

// Writes the comma due before a key or value. first_ holds one flag per open container, true until
// its first item; at top level it is empty and no comma is written. A value right after a key
// takes none, since the key already did.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::put(std::string_view text) {
  before_value();
  out_ += text;
  return *this;
}

Writer& Writer::open(char bracket) {
  // Must come before the push: the bracket is an item of the enclosing container and has to use
  // that container's comma flag.
  put(std::string_view(&bracket, 1));
  first_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_object() {
  return open('{');
}
Writer& Writer::end_object() {
  return close('}');
}
Writer& Writer::begin_array() {
  return open('[');
}
Writer& Writer::end_array() {
  return close(']');
}
Writer& Writer::key(std::string_view name) {
  put(quote(name));
  out_.push_back(':');
  // Makes the next put skip its comma, so a key must be followed by exactly one value or
  // container.
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  return put(quote(text));
}
Writer& Writer::boolean(bool b) {
  return put(b ? "true" : "false");
}
Writer& Writer::null() {
  return put("null");
}
Writer& Writer::i64(std::int64_t v) {
  return put(std::to_string(v));
}
Writer& Writer::u64(std::uint64_t v) {
  return put(std::to_string(v));
}
Writer& Writer::f64(double v) {
  std::string text;
  append_float(text, v);
  return put(text);
}
Writer& Writer::value(const Value& v) {
  return put(to_compact(v));
}
// The text goes in unchecked and unescaped, so the caller must supply one complete JSON value.
Writer& Writer::raw(std::string_view json_text) {
  return put(json_text);
}

}  // namespace corvane::common::json
