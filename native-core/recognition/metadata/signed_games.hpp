// Signed games: a developer-signed bundle that declares the games category and whose name and
// executable both stand for the same unique catalogue title is evidence of a game (every pass
// revalidates it: see running_applications::revalidate_signed).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/recognition/launchers/launcher_evidence.hpp"
#include "native-core/recognition/metadata/metadata.hpp"

namespace corvane::game_catalog {
class Catalog;
}

namespace corvane::signed_games {

using UniqueTitle = std::function<std::optional<std::string>(std::string_view)>;

// The unique game titles of the installed `catalog`; none when it is null.
UniqueTitle unique_titles(std::shared_ptr<const game_catalog::Catalog> catalog);

bool excluded_role(std::string_view text);
bool qualifies(const UniqueTitle& unique_game_title, std::string_view executable,
               const std::string& title);
std::optional<launcher_libraries::Evidence> evidence_with(
    const application_metadata::Metadata& metadata, const UniqueTitle& unique_game_title);

}  // namespace corvane::signed_games
