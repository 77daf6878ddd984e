// Numbers, dates and durations as the screens show them.
#include "native-ui/screens/format.hpp"

#include <cmath>
#include <limits>

#include "native-ui/resources/resources.hpp"

namespace corvane::format {

std::string short_date(std::string_view date, bool day_first) {
  std::size_t a = date.find('-');
  if (a == std::string_view::npos) return std::string(date);
  std::size_t b = date.find('-', a + 1);
  // Exactly two dashes are required: "2026-03" and "2026-03-07-1" come back unchanged. The parts
  // are not checked for digits.
  if (b == std::string_view::npos || date.find('-', b + 1) != std::string_view::npos)
    return std::string(date);
  // For "2026-03-07", a is 4 and b is 7, so month is "03" and day is "07".
  std::string_view month = date.substr(a + 1, b - a - 1), day = date.substr(b + 1);
  std::string out(day_first ? day : month);
  out += '/';
  out += day_first ? month : day;
  return out;
}

std::string duration_label(std::uint32_t minutes, model::Language language) {
  std::string hours = std::to_string(minutes / 60), rest = std::to_string(minutes % 60);
  std::string_view key = minutes / 60 == 0   ? "native.durationMinutes"
                         : minutes % 60 == 0 ? "native.durationHours"
                                             : "native.durationHoursMinutes";
  // Both values are passed whichever key was chosen; 60 minutes picks "native.durationHours" with
  // minutes "0".
  resources::Translation t =
      resources::translate(language, key, {{"hours", hours}, {"minutes", rest}});
  // A missing text shows its key in brackets.
  if (t.kind == resources::Translation::Kind::Missing) return "[" + std::string(key) + "]";
  return t.text;
}

std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes where the digits left are a multiple of three: in "1234567" before i = 1
    // and i = 4. i > 0 prevents a leading one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202f";
    out += digits[i];
  }
  return out;
}

std::uint64_t whole_minutes(double minutes) {
  if (!(minutes > 0)) return 0;  // NaN and negatives
  double r = std::round(minutes);
  // 2^64 is exactly representable; anything at or above it saturates.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // In range by now; converting a larger double would be undefined behaviour.
  return static_cast<std::uint64_t>(r);
}

}  // namespace corvane::format
