// The operating system this build runs on, as recognition names it: the platform of a metadata
// record read from a desktop entry, and the launch platform looked for in Steam's app info.
#pragma once

#include <string_view>

namespace corvane::recognition {

inline constexpr std::string_view kBuildPlatform = "linux";

}  // namespace corvane::recognition
