/*
 * Turns raw scan results into announcements. A peripheral's first sighting yields New with a
 * generated id, and a later one yields Named if it brings the first usable name; other repeats
 * yield nothing. Names are cleaned first, so one with nothing visible counts as missing.
 */
#include "native-core/devices/discovery.hpp"

#include <algorithm>

#include "platform/common/unicode.hpp"

namespace corvane::devices {
namespace {

constexpr std::size_t kMaxNameChars = 64;

// Characters that would hide, reorder or break the name on screen.
bool invisible(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::optional<std::string> display_name(std::string_view name) {
  std::u32string kept;
  // The cap counts kept scalars, not bytes, and dropped characters don't use it up; trimming comes
  // later and may shorten the result further.
  for (std::size_t i = 0; i < name.size() && kept.size() < kMaxNameChars;) {
    const auto decoded = common::unicode::decode_at(name, i);
    i += decoded.length;
    if (!invisible(decoded.scalar)) kept.push_back(decoded.scalar);
  }
  std::string text = common::unicode::from_scalars(kept);
  std::string_view trimmed = common::unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<Discovery::Sighting> Discovery::sighting(std::string_view peripheral,
                                                       const std::optional<std::string>& name) {
  std::optional<std::string> cleaned = name ? display_name(*name) : std::nullopt;
  auto known = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.peripheral == peripheral; });
  if (known != entries_.end()) {
    if (!cleaned || known->named) return std::nullopt;
    known->named = true;
    return Sighting{Kind::Named, Device{known->id, std::move(cleaned)}};
  }
  // Tested after the lookup, so a full list still lets known nameless devices gain a name.
  if (entries_.size() >= kMaxDevices) return std::nullopt;
  // Uses the count before the append: the fourth entry in generation 2 gets the prefix plus "2-3".
  std::string id = prefix_ + std::to_string(generation_) + "-" + std::to_string(entries_.size());
  entries_.push_back(Entry{id, std::string(peripheral), cleaned.has_value()});
  return Sighting{Kind::New, Device{std::move(id), std::move(cleaned)}};
}

}  // namespace corvane::devices
