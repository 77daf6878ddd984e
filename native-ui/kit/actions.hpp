// The actions every window of the companion answers, whatever is focused:
// moving the focus along the tab order and activating the focused control.
// init binds keys to them; screens and widgets register what they run.
#pragma once

#include <string_view>

namespace corvane::native_ui {

inline constexpr std::string_view kFocusNext = "corvane_native_ui::FocusNext";
inline constexpr std::string_view kFocusPrevious = "corvane_native_ui::FocusPrevious";
inline constexpr std::string_view kActivate = "corvane_native_ui::Activate";

}  // namespace corvane::native_ui
