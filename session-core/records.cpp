/*
 * Converts the two enumerations to and from their text forms through one table each, using an
 * enumerator's numeric value as its position.
 */
#include "session-core/records.hpp"

#include <array>

namespace corvane::session_core {

namespace {

// Order matters: "process_exited" at index 1 belongs to ProcessExited = 1, so moving an entry
// changes what stored text means.
constexpr std::array<std::string_view, 5> kEndReasonTexts = {
    "user_stopped", "process_exited", "companion_closed", "interrupted", "switched"};
constexpr std::array<std::string_view, 5> kTitleSourceTexts = {"catalog", "steam", "epic",
                                                               "metadata", "correction"};

// The cast is valid only while the enumerators run from 0 without gaps.
template <class E>
std::optional<E> find(const std::array<std::string_view, 5>& texts, std::string_view text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_text(EndReason reason) {
  // at() throws std::out_of_range for a value beyond the table.
  return kEndReasonTexts.at(static_cast<std::size_t>(reason));
}

std::string_view to_text(TitleSource source) {
  return kTitleSourceTexts.at(static_cast<std::size_t>(source));
}

template <>
std::optional<EndReason> from_text<EndReason>(std::string_view text) {
  return find<EndReason>(kEndReasonTexts, text);
}

template <>
std::optional<TitleSource> from_text<TitleSource>(std::string_view text) {
  return find<TitleSource>(kTitleSourceTexts, text);
}

}  // namespace corvane::session_core
