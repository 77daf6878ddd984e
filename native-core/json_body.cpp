/*
 * Turns JSON text into a Value tree and reads typed fields out of it. parse feeds nlohmann's event
 * parser into Builder, which keeps the open containers on a stack and attaches each finished value
 * to its parent. Readers then look a member up with field, which reports duplicates, and convert
 * it with the as_ functions, which give nullopt for a kind they do not accept. parse_error_code
 * combines these steps for error bodies.
 */
#include "native-core/json_body.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace corvane::json_body {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Builds the tree without recursion; objects keep duplicate members.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Set only when a value is finished with no container open, that is, when the top-level value is
  // complete.
  std::optional<Value> result;

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // Non-negative numbers are stored as Uint even when they arrive signed, as "-0" does, so Int
  // holds only negative values and as_u64 needs to check a single kind.
  bool number_integer(number_integer_t n) {
    Value v;
    if (n >= 0) {
      v.kind = Value::Kind::Uint;
      v.unsigned_ = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Value::Kind::Int;
      v.integer = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Uint;
    v.unsigned_ = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) {
    if (!std::isfinite(f)) return false;  // out of range: not a number we can carry
    Value v;
    v.kind = Value::Kind::Float;
    v.real = f;
    return put(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  // The key waits here until its value is complete. In {"a":{"b":1}} both a and b are pending when
  // 1 arrives; put takes b, and closing the inner object takes a.
  bool key(string_t& k) {
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  // Returning false stops the parser, so parse sees a failed result instead of an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool open(Value::Kind kind) {
    // The check comes before the push, so the 128th nested container is accepted and the 129th
    // refused.
    if (stack_.size() >= kMaxDepth) return false;
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  // A container joins its parent only here, once complete. It is taken off the stack first so that
  // put sees the enclosing container on top.
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.emplace_back(std::move(pending_keys_.back()), std::move(v));
      pending_keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> pending_keys_;
};

}  // namespace

std::optional<Value> parse(std::string_view text) {
  Builder builder;
  // The final argument makes the parser insist on the end of the input, so "1 2" fails instead of
  // yielding 1.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(builder.result);
}

// The pointer refers into the object, so it is valid only while that object lives and its members
// are unchanged.
std::expected<const Value*, FieldError> field(const Value& object, std::string_view key) {
  if (object.kind != Value::Kind::Object) return std::unexpected(FieldError::NotObject);
  const Value* found = nullptr;
  for (const auto& [name, value] : object.members) {
    // The loop runs on after a match, since a second member with the same name must be found.
    if (name != key) continue;
    if (found != nullptr) return std::unexpected(FieldError::Duplicate);
    found = &value;
  }
  return found;
}

std::optional<bool> as_bool(const Value& value) {
  if (value.kind != Value::Kind::Bool) return std::nullopt;
  return value.boolean;
}

std::optional<std::string> as_string(const Value& value) {
  if (value.kind != Value::Kind::String) return std::nullopt;
  return value.text;
}

std::optional<std::uint32_t> as_u32(const Value& value) {
  if (value.kind != Value::Kind::Uint || value.unsigned_ > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value.unsigned_);
}

std::optional<std::uint64_t> as_u64(const Value& value) {
  if (value.kind != Value::Kind::Uint) return std::nullopt;
  return value.unsigned_;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> as_f64(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Uint:
      return static_cast<double>(value.unsigned_);
    case Value::Kind::Int:
      return static_cast<double>(value.integer);
    case Value::Kind::Float:
      return value.real;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> parse_error_code(std::string_view body) {
  auto doc = parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::optional<std::string> found[2];
  const char* keys[2] = {"code", "error"};
  // Both keys are checked before either is chosen, so {"code":"x","error":5} gives nullopt
  // although its code is usable.
  for (int i = 0; i < 2; ++i) {
    auto member = field(*doc, keys[i]);
    if (!member) return std::nullopt;
    if (*member == nullptr || (*member)->is_null()) continue;
    found[i] = as_string(**member);
    if (!found[i]) return std::nullopt;
  }
  if (found[0]) return found[0];
  if (found[1]) return found[1];
  // An object with neither code gives an empty string, which callers can tell from nullopt for a
  // malformed body.
  return std::string();
}

}  // namespace corvane::json_body
