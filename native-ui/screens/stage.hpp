// Building blocks and formatting rules of the wide stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-ui/model/language.hpp"
#include "platform/ui/element.hpp"

namespace corvane::stage {

// "YYYY-MM-DD" as "MM/DD", or "DD/MM" day first; any other text unchanged.
std::string short_date(std::string_view date, bool day_first);
// "1 h 30 min", "45 min", "2 h" in the language.
std::string duration_label(std::uint32_t minutes, model::Language language);
// Decimal digits in groups of three joined by U+202F.
std::string grouped(std::uint64_t value);
// A standings minute count as a whole number: NaN and negatives count as 0,
// halves round away from zero, and the value is clamped before conversion.
std::uint64_t whole_minutes(double minutes);

// The stage clock's size: min(0.118 W, 0.18 H) within 112..208 px.
float clock_font_size(float width, float height);
// Its digit cell width: the clock size x 0.43, rounded half away from zero.
float clock_digit_width(float width, float height);

ui::Element panel(bool dark);
ui::Element panel_heading(std::string title, std::optional<std::string> subtitle, bool dark);
ui::Element panel_message(std::string text, bool dark);
// The entrance fade-and-rise, keyed by id; index i starts 50 i ms late. Needs
// the window to read the animation's progress; reduce motion shows it at once.
ui::Element enter(ui::Element element, std::string id, std::uint8_t index, bool reduce_motion,
                  ui::Window* window);
// Opacity and offset of an entrance at a progress t of its whole run.
struct EnterFrame {
  float opacity = 1;
  float offset = 0;
};
EnterFrame enter_frame(std::uint8_t index, float t);
int enter_duration_ms(std::uint8_t index);

}  // namespace corvane::stage
