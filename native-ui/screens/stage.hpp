// Building blocks and formatting rules of the wide stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-ui/model/language.hpp"
#include "platform/ui/element.hpp"

namespace corvane::stage {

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
