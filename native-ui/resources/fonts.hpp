// The font files compiled into the executable, in registration order:
// Bebas Neue Regular, Outfit Light to ExtraBold, Ionicons, Be Vietnam Pro
// Light to ExtraBold.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::native_ui {

std::vector<std::span<const std::uint8_t>> embedded_fonts();

}  // namespace corvane::native_ui
