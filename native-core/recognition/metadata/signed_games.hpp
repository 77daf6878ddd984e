// Signed games: a developer-signed bundle that declares the games category and whose name and
// executable both stand for the same unique catalogue title is evidence of a game. Every pass
// revalidates that evidence against the running processes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/recognition/metadata/application_metadata.hpp"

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

using Observe = std::function<std::optional<application_metadata::Metadata>(
    const session_core::ProcessIdentity&)>;

std::vector<application_metadata::Candidate> revalidate_with(
    std::vector<application_metadata::Candidate> candidates, const Observe& observe,
    const UniqueTitle& unique_game_title);

}  // namespace corvane::signed_games
