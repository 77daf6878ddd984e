#include "native-core/recognition/metadata/signed_games.hpp"

#include <array>
#include <map>

#include "native-core/recognition/catalog/catalog.hpp"
#include "native-core/recognition/launchers/helper_processes.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::signed_games {
namespace {

namespace uni = common::unicode;
using application_metadata::Candidate;
using launcher_libraries::Evidence;

constexpr std::array<std::string_view, 11> kRoles{
    "host",    "agent",    "daemon",    "helper",    "server",      "service",
    "updater", "launcher", "crossover", "installer", "bootstrapper"};

bool strong(const std::optional<Evidence>& e) {
  return e && (e->launch_match || e->declaration);
}
bool signed_label(const std::optional<Evidence>& e) {
  return e && e->label == launcher_libraries::label::kSignedDeclaration;
}

std::string key_of(const application_metadata::Metadata& m) {
  auto c = m.correction_identity();
  return c ? *c : m.identity();
}

}  // namespace

bool excluded_role(std::string_view text) {
  std::u32string chars = uni::to_scalars(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && !(uni::is_alphabetic(chars[i]) || uni::is_numeric(chars[i]))) ++i;
    std::size_t start = i;
    while (i < chars.size() && (uni::is_alphabetic(chars[i]) || uni::is_numeric(chars[i]))) ++i;
    if (i == start) break;
    std::string word = uni::to_lower(uni::from_scalars(chars.substr(start, i - start)));
    if (word.size() < 4) continue;
    if (word.starts_with("wine")) return true;
    for (auto role : kRoles) {
      if (word == role) return true;
    }
  }
  return false;
}

std::optional<Evidence> evidence_with(const application_metadata::Metadata& m,
                                      const UniqueTitle& unique_game_title) {
  if (!m.product || m.platform != "macos") return std::nullopt;
  if (!m.regular_application || !m.games_category || !m.signed_game_declaration)
    return std::nullopt;
  if (!m.publisher || !m.bundle_id) return std::nullopt;
  if (!launcher_libraries::catalog_metadata_allowed(m)) return std::nullopt;
  if (excluded_role(*m.product) || excluded_role(m.executable)) return std::nullopt;
  auto title = unique_game_title(*m.product);
  if (!title) return std::nullopt;
  auto exe_title = unique_game_title(m.executable);
  if (!exe_title || *exe_title != *title) return std::nullopt;
  return Evidence::signed_declaration();
}

UniqueTitle unique_titles(std::shared_ptr<const game_catalog::Catalog> catalog) {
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

std::vector<Candidate> revalidate_with(std::vector<Candidate> candidates, const Observe& observe,
                                       const UniqueTitle& unique_game_title) {
  std::vector<Candidate> kept;
  kept.reserve(candidates.size());
  for (auto& c : candidates) {
    if (signed_label(c.evidence)) {
      auto fresh = observe(c.process);
      if (!fresh || key_of(*fresh) != key_of(c.metadata)) continue;
      fresh->regular_application = c.metadata.regular_application;
      c.metadata = std::move(*fresh);
      if (!evidence_with(c.metadata, unique_game_title)) c.evidence.reset();
    }
    kept.push_back(std::move(c));
  }
  std::map<std::string, bool> all_strong;
  for (const auto& c : kept) {
    auto [it, fresh] = all_strong.try_emplace(key_of(c.metadata), true);
    if (!strong(c.evidence)) it->second = false;
  }
  for (auto& c : kept) {
    if (signed_label(c.evidence) && !all_strong[key_of(c.metadata)]) c.evidence.reset();
  }
  return kept;
}

}  // namespace corvane::signed_games
