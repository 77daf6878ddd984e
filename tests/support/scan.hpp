// Plain scanning of what other programs print (dbus-send replies, xwininfo listings, logs),
// which can be long: std::regex recurses once for each character a match takes in, and a reply
// of a few hundred kilobytes overflows the stack.
//
//   test::Scan reply(text);
//   while (reply.skip_past("int32 ")) {
//     if (auto n = reply.number()) ...        // the digits right there
//   }
//   auto path = test::Scan(text).between("object path \"", "\"");
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::test {

class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  // Moves past the next `mark`; stays put and answers false when there is none.
  bool skip_past(std::string_view mark) {
    const auto at = text_.find(mark, at_);
    if (at == std::string_view::npos) return false;
    at_ = at + mark.size();
    return true;
  }
  // The text up to the next `mark`, moving past the mark; none (staying put) without one.
  std::optional<std::string_view> until(std::string_view mark) {
    const auto at = text_.find(mark, at_);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view taken = text_.substr(at_, at - at_);
    at_ = at + mark.size();
    return taken;
  }
  // The text between the next `before` and the `after` that follows it.
  std::optional<std::string_view> between(std::string_view before, std::string_view after) {
    const std::size_t start = at_;
    if (skip_past(before)) {
      if (auto taken = until(after)) return taken;
    }
    at_ = start;
    return std::nullopt;
  }
  // Blanks and line breaks, skipped.
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // `literal` right here, taken; false (staying put) when something else is.
  bool take(std::string_view literal) {
    if (!text_.substr(at_).starts_with(literal)) return false;
    at_ += literal.size();
    return true;
  }
  // The unsigned decimal number right here, taken; none when no digit is here or it does not
  // fit.
  std::optional<unsigned long long> number() {
    std::size_t end = at_;
    unsigned long long value = 0;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') {
      const unsigned digit = static_cast<unsigned>(text_[end] - '0');
      if (value > (~0ull - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++end;
    }
    if (end == at_) return std::nullopt;
    at_ = end;
    return value;
  }
  bool done() const { return at_ >= text_.size(); }
  std::string_view rest() const { return text_.substr(at_); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace corvane::test
