// Helper processes (crash reporters, web views, installers, updaters, anti-cheat, browsers,
// script hosts) told from games by their names, and launcher evidence shaped by a process's own
// metadata.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/recognition/launchers/launcher_evidence.hpp"

namespace corvane::launcher_libraries {

// Lower-cased alphanumeric characters only: "Foo-Bar 2" gives "foobar2".
std::string compact(std::string_view text);
// Lower-cased alphabetic words, split at other characters and at case changes:
// "UnityCrashHandler64" gives unity, crash, handler.
std::vector<std::string> words(std::string_view name);

bool helper_label(std::string_view name, const std::optional<std::string>& title,
                  const std::optional<std::string>& publisher);
bool helper(const std::filesystem::path& executable, const std::optional<std::string>& title);
bool catalog_metadata_allowed(const application_metadata::Metadata& metadata);
bool title_matches(const std::string& title, const application_metadata::Metadata& metadata);

// Helpers lose their match flags; evidence whose title agrees with the metadata gains the
// declaration flag.
Evidence for_metadata(Evidence evidence, const application_metadata::Metadata& metadata);

}  // namespace corvane::launcher_libraries
