// The widget kit: free builders of ready-styled elements. Each reads no model
// and keeps no state; colours are named palette entries of the light or dark
// theme, looked up at build time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "native-ui/host.hpp"
#include "platform/ui/element.hpp"

namespace corvane::native_ui {

// The palette entry of that name in the dark or light theme; an unknown name stops the process.
ui::Color color(bool dark, std::string_view name);
// "tint" when dark, "text" when light.
ui::Color link_color(bool dark);
// "tint" when dark, "textDim" when light.
ui::Color focus_color(bool dark);

}  // namespace corvane::native_ui
