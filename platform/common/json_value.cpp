// The value tree, and reading objects member by member with exact types.
#include "platform/common/json.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvane::common::json {

namespace {

// Each phrase carries its own article so that wrong_type can drop it straight into "expected ...,
// found ...".
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  // Reached only when k holds a number that is none of the enumerators above, since each case
  // returns.
  return "a value";
}

// Builds the kWrongType error shared by the readers below. An empty where drops the member prefix,
// which suits a value that was not reached by name. With where "port", wanted "a string" and a
// number in v, the detail reads: member "port": expected a string, found a number.
Error wrong_type(const Value& v, std::string_view wanted, std::string_view where) {
  std::string detail;
  if (!where.empty()) detail = "member \"" + std::string(where) + "\": ";
  detail += "expected " + std::string(wanted) + ", found " + kind_name(v.kind());
  return Error{ErrorKind::kWrongType, std::move(detail)};
}

// Value::find returns nullptr both for a non-object and for an absent member, so the readers call
// this first to report the two cases differently. The pointer refers into v and is valid only as
// long as v keeps that object.
Result<const Object*> object_of(const Value& v) {
  if (const Object* o = v.as_object()) return o;
  return std::unexpected(wrong_type(v, "an object", ""));
}

// The checked integer of a value, as type T.
template <class T>
Result<T> integer_of(const Value& v, std::string_view where, std::string_view type_name) {
  // A value that is no number at all is kWrongType. A number that T cannot hold, including one
  // stored as a float, falls through to kOutOfRange below.
  if (!v.is_number()) return std::unexpected(wrong_type(v, type_name, where));
  std::optional<T> out;
  if constexpr (std::is_signed_v<T>) {
    // as_i64 has already rejected floats and anything outside 64 bits, so only the narrowing to T
    // is left to check. For int32_t, 2147483647 passes and 2147483648 leaves out empty.
    if (auto i = v.as_i64();
        i && *i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(*i);
    }
  } else {
    // as_u64 yields nothing for a number in the negative form, so -1 leaves out empty instead of
    // wrapping round to a huge value. For uint8_t, 255 passes and 256 does not.
    if (auto u = v.as_u64(); u && *u <= std::numeric_limits<T>::max()) out = static_cast<T>(*u);
  }
  if (!out) {
    std::string detail = where.empty() ? "" : "member \"" + std::string(where) + "\": ";
    return std::unexpected(Error{ErrorKind::kOutOfRange, detail + "not " + std::string(type_name)});
  }
  return *out;
}

// Shared body of the get_* readers: checks that object is an object, finds the member, then lets
// convert test and extract it. A non-object gives kWrongType and an absent name kMissingMember. A
// null member still goes to convert, and the converters used here refuse it as a wrong type.
template <class T, class F>
Result<T> required(const Value& object, std::string_view name, F convert) {
  auto o = object_of(object);
  if (!o) return std::unexpected(o.error());
  const Value* v = object.find(name);
  if (!v) {
    return std::unexpected(
        Error{ErrorKind::kMissingMember, "missing member \"" + std::string(name) + "\""});
  }
  return convert(*v, name);
}

// Shared body of the get_opt_* readers. It differs from required only in that absence is a success
// with an empty optional; a member that is present with the wrong type or range is still an error,
// not an empty result.
template <class T, class F>
Result<std::optional<T>> optional_member(const Value& object, std::string_view name, F convert) {
  auto o = object_of(object);
  if (!o) return std::unexpected(o.error());
  const Value* v = object.find(name);
  // Null counts as absent, so {"a":null} and {} read the same for "a".
  if (!v || v->is_null()) return std::optional<T>();
  auto converted = convert(*v, name);
  if (!converted) return std::unexpected(converted.error());
  return std::optional<T>(std::move(*converted));
}

// Binds the type name into the two-argument shape that required and optional_member expect of
// convert. The lambda keeps only a view of type_name, so the text must outlive it; the callers
// below pass string literals.
template <class T>
auto integer_converter(std::string_view type_name) {
  return [type_name](const Value& v, std::string_view where) {
    return integer_of<T>(v, where, type_name);
  };
}

Result<bool> bool_of(const Value& v, std::string_view where) {
  if (auto b = v.as_bool()) return *b;
  return std::unexpected(wrong_type(v, "a boolean", where));
}
Result<double> f64_of(const Value& v, std::string_view where) {
  if (auto d = v.as_f64()) return *d;
  return std::unexpected(wrong_type(v, "a number", where));
}
Result<std::string> string_of(const Value& v, std::string_view where) {
  if (const std::string* s = v.as_string()) return *s;
  return std::unexpected(wrong_type(v, "a string", where));
}

// Common check behind the three expect_* functions. It looks at names only, never at the type of a
// member's value.
Result<void> check_members(const Value& object, std::initializer_list<std::string_view> names,
                           bool all_required, bool others_refused) {
  auto o = object_of(object);
  if (!o) return std::unexpected(o.error());
  // Strangers are looked for before gaps, so an object that has both an unknown and a missing
  // member reports kUnknownMember.
  if (others_refused) {
    for (const Member& m : **o) {
      if (std::find(names.begin(), names.end(), m.key) == names.end()) {
        return std::unexpected(
            Error{ErrorKind::kUnknownMember, "unknown member \"" + m.key + "\""});
      }
    }
  }
  if (all_required) {
    for (std::string_view name : names) {
      // Presence is enough here: a member holding null is found and passes, though a later get_*
      // on it fails.
      if (!object.find(name)) {
        return std::unexpected(
            Error{ErrorKind::kMissingMember, "missing member \"" + std::string(name) + "\""});
      }
    }
  }
  return {};
}

}  // namespace

Value::Value(Array a) : data_(std::move(a)) {}
Value::Value(Object o) : data_(std::move(o)) {}

Kind Value::kind() const {
  // Relies on the alternatives of data_ standing in the same order as the enumerators of Kind.
  // Reordering or inserting in one without the other would make every kind check report the wrong
  // type.
  return static_cast<Kind>(data_.index());
}

bool Value::is_integer() const {
  const Number* n = std::get_if<Number>(&data_);
  // kBigInteger counts as an integer here even though as_i64 and as_u64 both return nullopt for
  // it, so a true result does not promise that either of them succeeds.
  return n && n->form != Number::kFloat;
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  const Number* n = std::get_if<Number>(&data_);
  if (!n) return std::nullopt;
  if (n->form == Number::kNegative) return n->i;
  // Non-negative integers are stored unsigned, so the upper half of the uint64_t range has no
  // signed counterpart. 9223372036854775807 is returned, 9223372036854775808 gives nullopt.
  if (n->form == Number::kUnsigned && n->u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(n->u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  const Number* n = std::get_if<Number>(&data_);
  if (n && n->form == Number::kUnsigned) return n->u;
  return std::nullopt;
}

std::optional<std::int32_t> Value::as_i32() const {
  // The error is thrown away, so its names can stay blank. integer_of builds on as_i64 and as_u64
  // alone, which is why the narrow accessors can call it without recursing.
  auto r = integer_of<std::int32_t>(*this, "", "");
  return r ? std::optional(*r) : std::nullopt;
}
std::optional<std::uint32_t> Value::as_u32() const {
  auto r = integer_of<std::uint32_t>(*this, "", "");
  return r ? std::optional(*r) : std::nullopt;
}
std::optional<std::uint16_t> Value::as_u16() const {
  auto r = integer_of<std::uint16_t>(*this, "", "");
  return r ? std::optional(*r) : std::nullopt;
}
std::optional<std::uint8_t> Value::as_u8() const {
  auto r = integer_of<std::uint8_t>(*this, "", "");
  return r ? std::optional(*r) : std::nullopt;
}

// Succeeds for every number form, but a double holds integers exactly only up to 2^53, so larger
// ones may come back rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::as_f64() const {
  const Number* n = std::get_if<Number>(&data_);
  if (!n) return std::nullopt;
  switch (n->form) {
    case Number::kUnsigned:
      return static_cast<double>(n->u);
    case Number::kNegative:
      return static_cast<double>(n->i);
    case Number::kFloat:
    // A big integer has its value in f, like a float, so what is returned is a double
    // approximation.
    case Number::kBigInteger:
      return n->f;
  }
  return std::nullopt;
}

const std::string* Value::as_string() const {
  return std::get_if<std::string>(&data_);
}
std::string* Value::as_string() {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is allowed because *this is not const here.
  return const_cast<std::string*>(std::as_const(*this).as_string());
}
const Array* Value::as_array() const {
  return std::get_if<Array>(&data_);
}
const Object* Value::as_object() const {
  return std::get_if<Object>(&data_);
}
Array* Value::as_array() {
  return std::get_if<Array>(&data_);
}
Object* Value::as_object() {
  return std::get_if<Object>(&data_);
}

// Scans the members in order and returns the first match, so the cost grows with the object's
// size. The pointer refers into this value and must not be used after the object is changed or
// destroyed.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // The variants are compared by alternative first, so values of different kinds are unequal
  // whatever they contain.
  return a.data_ == b.data_;
}

// --- Object reading ---

Result<void> expect_exact_members(const Value& object,
                                  std::initializer_list<std::string_view> names) {
  return check_members(object, names, true, true);
}
Result<void> expect_known_members(const Value& object,
                                  std::initializer_list<std::string_view> names) {
  // Absent members are accepted here, which fits objects whose optional members are then read with
  // get_opt_*.
  return check_members(object, names, false, true);
}
Result<void> expect_members(const Value& object, std::initializer_list<std::string_view> names) {
  // Extra members are tolerated; only the listed ones must be there.
  return check_members(object, names, true, false);
}

Result<const Value*> get(const Value& object, std::string_view name) {
  return required<const Value*>(object, name,
                                [](const Value& v, std::string_view where) -> Result<const Value*> {
                                  // Without this test a null would pass as a value, since this
                                  // reader accepts any other kind.
                                  if (v.is_null())
                                    return std::unexpected(wrong_type(v, "a value", where));
                                  // v is the member inside the object, not a copy, so the pointer
                                  // lives only as long as the tree it came from.
                                  return &v;
                                });
}
Result<bool> get_bool(const Value& o, std::string_view n) {
  return required<bool>(o, n, bool_of);
}
Result<std::int64_t> get_i64(const Value& o, std::string_view n) {
  return required<std::int64_t>(o, n, integer_converter<std::int64_t>("a 64-bit integer"));
}
Result<std::uint64_t> get_u64(const Value& o, std::string_view n) {
  return required<std::uint64_t>(o, n,
                                 integer_converter<std::uint64_t>("an unsigned 64-bit integer"));
}
Result<std::int32_t> get_i32(const Value& o, std::string_view n) {
  return required<std::int32_t>(o, n, integer_converter<std::int32_t>("a 32-bit integer"));
}
Result<std::uint32_t> get_u32(const Value& o, std::string_view n) {
  return required<std::uint32_t>(o, n,
                                 integer_converter<std::uint32_t>("an unsigned 32-bit integer"));
}
Result<std::uint16_t> get_u16(const Value& o, std::string_view n) {
  return required<std::uint16_t>(o, n,
                                 integer_converter<std::uint16_t>("an unsigned 16-bit integer"));
}
Result<std::uint8_t> get_u8(const Value& o, std::string_view n) {
  return required<std::uint8_t>(o, n, integer_converter<std::uint8_t>("an unsigned 8-bit integer"));
}
Result<double> get_f64(const Value& o, std::string_view n) {
  return required<double>(o, n, f64_of);
}
Result<std::string> get_string(const Value& o, std::string_view n) {
  return required<std::string>(o, n, string_of);
}
Result<const Array*> get_array(const Value& o, std::string_view n) {
  return required<const Array*>(o, n,
                                [](const Value& v, std::string_view where) -> Result<const Array*> {
                                  // Hands out the array in place; the caller must keep the parent
                                  // value alive while using it.
                                  if (const Array* a = v.as_array()) return a;
                                  return std::unexpected(wrong_type(v, "an array", where));
                                });
}
Result<const Value*> get_object(const Value& o, std::string_view n) {
  return required<const Value*>(o, n,
                                [](const Value& v, std::string_view where) -> Result<const Value*> {
                                  // Returns the Value instead of the Object inside it, so the
                                  // result can be passed straight back to the get_* and expect_*
                                  // functions for nested reading.
                                  if (v.is_object()) return &v;
                                  return std::unexpected(wrong_type(v, "an object", where));
                                });
}

Result<std::optional<bool>> get_opt_bool(const Value& o, std::string_view n) {
  return optional_member<bool>(o, n, bool_of);
}
Result<std::optional<std::int64_t>> get_opt_i64(const Value& o, std::string_view n) {
  return optional_member<std::int64_t>(o, n, integer_converter<std::int64_t>("a 64-bit integer"));
}
Result<std::optional<std::uint64_t>> get_opt_u64(const Value& o, std::string_view n) {
  return optional_member<std::uint64_t>(
      o, n, integer_converter<std::uint64_t>("an unsigned 64-bit integer"));
}
Result<std::optional<std::uint32_t>> get_opt_u32(const Value& o, std::string_view n) {
  return optional_member<std::uint32_t>(
      o, n, integer_converter<std::uint32_t>("an unsigned 32-bit integer"));
}
Result<std::optional<double>> get_opt_f64(const Value& o, std::string_view n) {
  return optional_member<double>(o, n, f64_of);
}
Result<std::optional<std::string>> get_opt_string(const Value& o, std::string_view n) {
  return optional_member<std::string>(o, n, string_of);
}

Result<std::uint64_t> to_u64(const Value& v) {
  // The blank where leaves the member prefix out of any error, as the value was passed directly
  // and has no known name.
  return integer_of<std::uint64_t>(v, "", "an unsigned 64-bit integer");
}
Result<std::int64_t> to_i64(const Value& v) {
  return integer_of<std::int64_t>(v, "", "a 64-bit integer");
}
Result<std::uint32_t> to_u32(const Value& v) {
  return integer_of<std::uint32_t>(v, "", "an unsigned 32-bit integer");
}
Result<std::string> to_string(const Value& v) {
  return string_of(v, "");
}

// Copies the strings out, so the result does not depend on v. An empty array gives an empty
// vector, and the first element that is not a string fails the whole call with no partial result.
Result<std::vector<std::string>> to_strings(const Value& v) {
  const Array* a = v.as_array();
  if (!a) return std::unexpected(wrong_type(v, "an array of strings", ""));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const Value& e : *a) {
    const std::string* s = e.as_string();
    if (!s) return std::unexpected(wrong_type(e, "a string", ""));
    out.push_back(*s);
  }
  return out;
}

}  // namespace corvane::common::json
