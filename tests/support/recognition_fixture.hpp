// Fixture applications on disk for recognition tests and benchmarks: an application bundle
// around a copy of a real executable, a desktop entry that launches one, and a Steam library
// that lists one as a game's launch executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/recognition/metadata/metadata.hpp"

namespace corvane::test {

// <dir>/<name>.app/Contents/MacOS/<name> (a copy of `program`) with an Info.plist naming it;
// returns the executable's path.
std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& bundle_id, const std::string& category,
                                  const std::filesystem::path& program = "/bin/sleep");

// A copy of `program` at `executable` and <applications>/<id>.desktop launching it.
void make_desktop_entry(const std::filesystem::path& applications, const std::string& id,
                        const std::string& name, const std::filesystem::path& executable, bool game,
                        const std::filesystem::path& program = "/bin/sleep");

// A Steam root under <home>/<root> with app `app_id` installed in steamapps/common/<folder>,
// whose launch option for `os` is <folder>/<exe>; returns the executable's path (a copy of
// `program`).
std::filesystem::path make_steam_game(const std::filesystem::path& home, std::uint32_t app_id,
                                      const std::string& title, const std::string& folder,
                                      const std::string& exe,
                                      const std::filesystem::path& program = "/bin/sleep",
                                      const std::string& root = ".local/share/Steam",
                                      const std::string& os = "linux");

// The metadata of a signed game that declares the games category: Star Quarry by Example Studio,
// a regular application.
application_metadata::Metadata signed_game_metadata();
// A catalogue's unique titles with one game: "Star Quarry", found under its product name, its
// executable and "Observer".
std::optional<std::string> star_quarry_title(std::string_view name);

}  // namespace corvane::test
