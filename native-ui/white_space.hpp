// Unicode White_Space handling for the form checks and colour parsing.
#pragma once

#include <string_view>

namespace corvane::ui_text {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the UTF-8 text holds a White_Space character anywhere.
bool contains_white_space(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvane::ui_text
