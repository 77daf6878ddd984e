// Helper processes (crash reporters, web views, installers, updaters, anti-cheat, browsers,
// script hosts) told from games by their names, and launcher evidence shaped by a process's own
// metadata: a helper's evidence loses its match flags, evidence whose title agrees with the
// metadata gains the declaration flag.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/recognition/launchers/launcher_evidence.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"

namespace corvane::helper_processes {

// A name (an executable's stem or a product name) that reads as a helper's. A name equal to the
// `title` (or to `publisher` followed by it) is the game's own, unless its words say otherwise.
bool helper_name(std::string_view name, const std::optional<std::string>& title,
                 const std::optional<std::string>& publisher);
// The executable is a helper by its stem, or one of the well-known helper programs.
bool is_helper(const std::filesystem::path& executable, const std::optional<std::string>& title);
// Neither the executable nor the product is a helper's: catalogue evidence may apply.
bool catalog_metadata_allowed(const application_metadata::Metadata& metadata);
// The launcher's title names this application: the executable's stem and the product (alone or
// after the publisher) compact to the title, which is not a generic word.
bool title_matches(const std::string& title, const application_metadata::Metadata& metadata);

// Helpers lose their match flags; evidence whose title agrees with the metadata gains the
// declaration flag.
launcher_libraries::Evidence for_metadata(launcher_libraries::Evidence evidence,
                                          const application_metadata::Metadata& metadata);

}  // namespace corvane::helper_processes
