#pragma once
// Tables indexed by an enum, checked at compile time to list every value in the enum's order.
//
//   struct Entry { Color color; std::string_view key; };
//   constexpr Entry kKeys[] = {{Color::Red, "red"}, {Color::Green, "green"}};
//   static_assert(common::in_enum_order(kKeys, &Entry::color, kColorCount));
//   std::string_view key = common::entry(kKeys, color).key;
//   const Entry* red = common::find_row(kKeys, &Entry::key, "red");   // null when none

#include <cstddef>

namespace corvane::common {

// Whether `table` holds `count` rows and row i is the enum's value i.
template <class Entry, std::size_t N, class Enum>
constexpr bool in_enum_order(const Entry (&table)[N], Enum Entry::*field, std::size_t count) {
  if (N != count) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(table[i].*field) != i) return false;
  return true;
}

// The row of `value` in a table checked by in_enum_order.
template <class Entry, std::size_t N, class Enum>
constexpr const Entry& entry(const Entry (&table)[N], Enum value) {
  return table[static_cast<std::size_t>(value)];
}

// The first row whose `field` equals `value`, or null.
template <class Entry, std::size_t N, class Field, class Value>
constexpr const Entry* find_row(const Entry (&table)[N], Field Entry::*field, const Value& value) {
  for (const Entry& row : table)
    if (row.*field == value) return &row;
  return nullptr;
}

}  // namespace corvane::common
