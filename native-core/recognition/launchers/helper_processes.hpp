// Helper processes (crash reporters, web views, installers, updaters, anti-cheat, browsers,
// script hosts) told from games by their names alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::helper_processes {

// A name (an executable's stem or a product name) that reads as a helper's. A name equal to the
// `title` (or to `publisher` followed by it) is the game's own, unless its words say otherwise.
bool helper_name(std::string_view name, const std::optional<std::string>& title,
                 const std::optional<std::string>& publisher);
// The executable is a helper by its stem, or one of the well-known helper programs.
bool is_helper(const std::filesystem::path& executable, const std::optional<std::string>& title);
}  // namespace corvane::helper_processes
