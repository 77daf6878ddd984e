/*
 * Gives callers an empty list of embedded font byte spans.
 */
#include "native-ui/fonts.hpp"

namespace corvane::native_ui {

std::vector<std::span<const std::uint8_t>> embedded_fonts() { return {}; }

}  // namespace corvane::native_ui
