// Numbers, dates and durations as the screens show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native-ui/model/language.hpp"

namespace corvane::format {

// "YYYY-MM-DD" as "MM/DD", or "DD/MM" day first; any other text unchanged.
std::string short_date(std::string_view date, bool day_first);
// "1 h 30 min", "45 min", "2 h" in the language.
std::string duration_label(std::uint32_t minutes, model::Language language);
// Decimal digits in groups of three joined by U+202F.
std::string grouped(std::uint64_t value);
// A standings minute count as a whole number: NaN and negatives count as 0,
// halves round away from zero, and the value is clamped before conversion.
std::uint64_t whole_minutes(double minutes);

}  // namespace corvane::format
