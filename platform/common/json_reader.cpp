// Reading JSON text: the strict reader, and what it feeds (the value tree, or the caller's
// events).
#include "platform/common/json.hpp"

#include <algorithm>
#include <utility>

#include "platform/common/json_events.hpp"

namespace corvane::common::json {

// Writes a Number straight into a Value's data_, so that the functions in detail can pick the
// stored kind themselves, such as kBigInteger for a double whose text was an integer.
struct Access {
  using Number = Value::Number;
  static Value number(Number n) {
    Value v;
    v.data_ = n;
    return v;
  }
};

namespace {

using Number = Access::Number;

// Builds the value tree from the reader's events, with our limits and duplicate rule.
class Builder {
 public:
  explicit Builder(const ParseOptions& options) : options_(options) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(std::int64_t v) { return add(detail::integer_value(v)); }
  bool number_unsigned(std::uint64_t v) { return add(detail::unsigned_value(v)); }
  bool number_float(double v, bool integer_text) {
    return add(detail::float_value(v, integer_text));
  }
  bool string(std::string_view s) { return add(Value(s)); }

  bool start_object() { return open(Value(Object{})); }
  // The name waits in the open frame until add takes it along with the value that follows.
  bool key(std::string_view k) {
    stack_.back().key = k;
    return true;
  }
  // The frame leaves the stack before add runs, so add sees the parent container, or an empty
  // stack when this object is the root. Repeated names are looked for here, once the object is
  // complete: {"a":1,"a":2 without its closing brace is reported as kSyntax, not as a duplicate.
  bool end_object() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (auto dup = deduplicate(*frame.container.as_object()); !dup) return fail(dup.error());
    return add(std::move(frame.container));
  }
  bool start_array() { return open(Value(Array{})); }
  bool end_array() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(frame.container));
  }

  bool parse_error(std::size_t position) {
    if (!error_)
      error_ = Error{ErrorKind::kSyntax, "invalid JSON near byte " + std::to_string(position)};
    return false;
  }

  // Call once, after the reader has returned, because the root is moved out. A stored error comes
  // first, as it says more than the plain false in ok.
  Result<Value> finish(bool ok) {
    if (error_) return std::unexpected(*error_);
    if (!ok || !root_) return std::unexpected(Error{ErrorKind::kSyntax, "invalid JSON"});
    return std::move(*root_);
  }

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  bool fail(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  // The check counts the containers already open: with max_depth 2 a third one is refused, even if
  // it would be empty.
  bool open(Value container) {
    if (stack_.size() >= options_.max_depth) {
      return fail(Error{ErrorKind::kTooDeep,
                        "nested deeper than " + std::to_string(options_.max_depth) + " levels"});
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (Array* array = top.container.as_array()) {
      array->push_back(std::move(v));
    } else {
      // Frames are opened for arrays and objects alone, so what is not an array has members.
      top.container.as_object()->push_back(Member{std::move(top.key), std::move(v)});
    }
    return true;
  }

  Result<void> deduplicate(Object& object) const {
    if (object.size() < 2 || options_.duplicates == DuplicateKeys::kKeepAll) return {};
    std::vector<std::size_t> order(object.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting positions leaves the members in document order, and a stable sort keeps equal names
    // in theirs. For a, b, a the order is 0, 2, 1: positions 0 and 2 meet, and under kKeepLast the
    // earlier one, 0, is dropped.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return object[a].key < object[b].key; });
    std::vector<bool> drop(object.size(), false);
    bool any = false;
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (object[order[i]].key != object[order[i - 1]].key) continue;
      if (options_.duplicates == DuplicateKeys::kRefuse) {
        return std::unexpected(
            Error{ErrorKind::kDuplicateKey, "duplicate member \"" + object[order[i]].key + "\""});
      }
      // Keep the last occurrence, at the position of the last one.
      drop[order[i - 1]] = true;
      any = true;
    }
    if (any) {
      std::size_t out = 0;
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (drop[i]) continue;
        // Never move a member onto itself: that empties it.
        if (out != i) object[out] = std::move(object[i]);
        ++out;
      }
      object.resize(out);
    }
    return {};
  }

  const ParseOptions& options_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::optional<Error> error_;
};

}  // namespace

namespace detail {

// The reader reports every integer literal starting with "-" as a signed integer; "-0" is not an
// integer for us (it has no unsigned value and reads back as the float -0.0).
Value integer_value(std::int64_t v) {
  if (v == 0) return Access::number({Number::kFloat, 0, 0, -0.0});
  return Access::number({Number::kNegative, 0, v, 0.0});
}
Value unsigned_value(std::uint64_t v) {
  return Access::number({Number::kUnsigned, v, 0, 0.0});
}
// integer_text comes with integers that did not fit 64 bits: 18446744073709551616 is kept as a
// double, yet marked kBigInteger.
Value float_value(double v, bool integer_text) {
  return Access::number({integer_text ? Number::kBigInteger : Number::kFloat, 0, 0, v});
}

Result<void> check_size_and_mark(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.max_bytes) {
    return std::unexpected(
        Error{ErrorKind::kTooLarge, "larger than " + std::to_string(options.max_bytes) + " bytes"});
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error{ErrorKind::kSyntax, "byte-order mark before the value"});
  }
  return {};
}

Result<void> check_text(std::string_view text, const ParseOptions& options) {
  if (auto checked = check_size_and_mark(text, options); !checked) return checked;
  // The reader would refuse a NUL too; this extra pass over the text lets the error name it and
  // give its position.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{ErrorKind::kSyntax, "NUL byte at " + std::to_string(nul)});
  }
  return {};
}

}  // namespace detail

namespace {

// False means bad syntax or a handler that refused an event; the handler holds the reason, so its
// finish has to be asked.
template <class Handler>
bool sax_parse(std::string_view text, Handler& handler) {
  return detail::Reader<Handler>(text, handler).run();
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  if (auto checked = detail::check_text(text, options); !checked) {
    return std::unexpected(checked.error());
  }
  Builder builder(options);
  const bool ok = sax_parse(text, builder);
  return builder.finish(ok);
}

// Handler is Events here, so the events arrive as virtual calls. On this path a repeated name is
// refused whatever options.duplicates says, since the Streamer does not consult it.
Result<void> parse_events(std::string_view text, Events& events, const ParseOptions& options) {
  return parse_events_of(text, events, options);
}

}  // namespace corvane::common::json
