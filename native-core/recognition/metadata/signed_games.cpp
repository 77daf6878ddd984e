/*
 * Decides whether a signed macOS bundle counts as evidence of a game. The bundle's metadata must
 * pass every flag and identity check, then neither its product nor its executable may contain a
 * helper-like word, and finally both names must lead to one and the same catalogue title. The
 * title lookup is passed in as a function, so the rules run without a catalogue.
 */
#include "native-core/recognition/metadata/signed_games.hpp"

#include <array>

#include "native-core/recognition/catalog/catalog.hpp"
#include "native-core/recognition/metadata/helper_metadata.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::signed_games {
namespace {

namespace uni = common::unicode;
using launcher_libraries::Evidence;

// Compared with whole lowercased words, so entries must be lowercase. None is shorter than four
// letters, the length below which excluded_role skips a word.
constexpr std::array<std::string_view, 11> kRoles{
    "host",    "agent",    "daemon",    "helper",    "server",      "service",
    "updater", "launcher", "crossover", "installer", "bootstrapper"};

}  // namespace

// Splits the text at whatever is neither letter nor digit and tests word by word. "GAME-LAUNCHER"
// gives "game" and "launcher", and the second excludes it; "Hostess" stays one word and matches
// nothing.
bool excluded_role(std::string_view text) {
  std::u32string chars = uni::to_scalars(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && !(uni::is_alphabetic(chars[i]) || uni::is_numeric(chars[i]))) ++i;
    std::size_t start = i;
    while (i < chars.size() && (uni::is_alphabetic(chars[i]) || uni::is_numeric(chars[i]))) ++i;
    // No word was left after the separators, so the text ended in them.
    if (i == start) break;
    std::string word = uni::to_lower(uni::from_scalars(chars.substr(start, i - start)));
    if (word.size() < 4) continue;
    // A prefix test, unlike the roles below: "wine64" and also "winery" are excluded.
    if (word.starts_with("wine")) return true;
    for (auto role : kRoles) {
      if (word == role) return true;
    }
  }
  return false;
}

std::optional<Evidence> evidence_with(const application_metadata::Metadata& m,
                                      const UniqueTitle& unique_game_title) {
  if (!m.product || m.platform != game_catalog::platform_text(game_catalog::Platform::Macos))
    return std::nullopt;
  if (!m.regular_application || !m.games_category || !m.signed_game_declaration)
    return std::nullopt;
  if (!m.publisher || !m.bundle_id) return std::nullopt;
  if (!helper_metadata::catalog_metadata_allowed(m)) return std::nullopt;
  if (excluded_role(*m.product) || excluded_role(m.executable)) return std::nullopt;
  auto title = unique_game_title(*m.product);
  if (!title) return std::nullopt;
  // The executable must stand for the product's title by itself; a title of its own that differs
  // is refused just like none.
  auto exe_title = unique_game_title(m.executable);
  if (!exe_title || *exe_title != *title) return std::nullopt;
  return Evidence::signed_declaration();
}

UniqueTitle unique_titles(std::shared_ptr<const game_catalog::Catalog> catalog) {
  // The function shares ownership of the catalogue, so it stays usable after the caller has let go
  // of its own pointer.
  return [catalog = std::move(catalog)](std::string_view text) -> std::optional<std::string> {
    if (!catalog) return std::nullopt;
    return catalog->unique_game_title(text);
  };
}

bool qualifies(const UniqueTitle& unique_game_title, std::string_view executable,
               const std::string& title) {
  auto t = unique_game_title(executable);
  return t && *t == title;
}

}  // namespace corvane::signed_games
