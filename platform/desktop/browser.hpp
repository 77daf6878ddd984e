#pragma once
// Opens a web page in the user's default browser (xdg-open on Linux). The URL is passed as one
// argument, never through a shell. Only https URLs are opened.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::desktop {

std::expected<void, std::string> open_in_browser(std::string_view url);

}  // namespace corvane::desktop
