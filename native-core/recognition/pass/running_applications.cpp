#include "native-core/recognition/pass/running_applications.hpp"

#include <map>
#include <set>

#include "native-core/recognition/catalog/catalog.hpp"
#include "native-core/recognition/launchers/helper_processes.hpp"
#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "native-core/recognition/metadata/signed_games.hpp"

namespace corvane::running_applications {
namespace {

namespace fs = std::filesystem;
using application_metadata::catalog_match;
using application_metadata::process_identity;
using application_metadata::process_metadata;
using application_metadata::program_of;
using application_metadata::Sources;
using launcher_libraries::Evidence;
using launcher_libraries::Libraries;

// Evidence that alone makes a game: a launch match or a declaration.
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

std::optional<std::uint32_t> foreground_pid(const Sources& sources) {
  return sources.workspace ? sources.workspace->foreground_pid() : std::nullopt;
}

std::optional<std::uint32_t> foreground_pid() {
  return foreground_pid(*Sources::system());
}

std::vector<std::uint32_t> regular_application_pids(const Sources& sources) {
  return sources.workspace ? sources.workspace->regular_application_pids()
                           : std::vector<std::uint32_t>{};
}

std::optional<Candidate> candidate(const Sources& sources, desktop::ProcessTable& table,
                                   const desktop::ProcessInfo& process, Libraries& libraries,
                                   bool regular) {
  namespace label = launcher_libraries::label;
  if (process.pid == sources.own_pid || process.start_time_ms == 0 || !process.executable) {
    return std::nullopt;
  }
  auto program = program_of(sources, table, process);
  if (!program) return std::nullopt;
  const fs::path& path = program->executable;
  auto record = process_metadata(sources, *program, &libraries);
  if (!record) return std::nullopt;
  record->regular_application = regular;

  std::optional<Evidence> library;
  if (auto found = libraries.evidence(path)) {
    library = helper_processes::for_metadata(std::move(*found), *record);
  }
  std::optional<Evidence> chosen;
  if (strong(library)) {
    chosen = library;
  } else {
    std::optional<Evidence> catalog;
    if (auto match = catalog_match(sources, *program)) {
      if (match->kind == game_catalog::Kind::Launcher) {
        catalog = Evidence{std::nullopt, std::nullopt, label::kCatalogLauncher, false, false};
      } else {
        catalog = Evidence{match->title, std::nullopt, label::kCatalogExecutable, true, false};
      }
      catalog = helper_processes::for_metadata(std::move(*catalog), *record);
    }
    if (catalog && (strong(catalog) || catalog->label == label::kCatalogLauncher)) {
      chosen = std::move(catalog);
    } else if (library) {
      chosen = std::move(library);
    } else {
      chosen = signed_games::evidence_with(*record, signed_games::unique_titles(sources.catalog));
    }
  }
  // Only applications with an identity of their own are candidates; on this system a game that
  // its launcher starts, or a Windows program the catalogue knows, counts too, keyed by its file.
  bool launched = chosen && chosen->launch_match && record->local_file_identity;
  if (!record->bundle_id && !launched) return std::nullopt;
  return Candidate{process_identity(process), std::move(*record), std::move(chosen)};
}

std::vector<Candidate> candidates(const Sources& sources, Libraries& libraries) {
  std::vector<Candidate> out;
  auto table = sources.process_table();
  if (!table) return out;
  auto regular_list = regular_application_pids(sources);
  std::set<std::uint32_t> regular(regular_list.begin(), regular_list.end());
  for (const auto& process : (*table)->processes()) {
    if (auto c = candidate(sources, **table, process, libraries, regular.contains(process.pid))) {
      out.push_back(std::move(*c));
    }
  }
  return out;
}

std::optional<Candidate> candidate_for_pid(const Sources& sources, std::uint32_t pid,
                                           Libraries& libraries) {
  auto table = sources.process_table();
  if (!table) return std::nullopt;
  auto process = (*table)->process(pid);
  if (!process) return std::nullopt;
  return candidate(sources, **table, *process, libraries, true);
}

std::vector<Candidate> revalidate_signed(std::vector<Candidate> candidates, const Observe& observe,
                                         const signed_games::UniqueTitle& unique_game_title) {
  std::vector<Candidate> kept;
  kept.reserve(candidates.size());
  for (auto& c : candidates) {
    if (signed_label(c.evidence)) {
      auto fresh = observe(c.process);
      if (!fresh || key_of(*fresh) != key_of(c.metadata)) continue;
      fresh->regular_application = c.metadata.regular_application;
      c.metadata = std::move(*fresh);
      if (!signed_games::evidence_with(c.metadata, unique_game_title)) c.evidence.reset();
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

}  // namespace corvane::running_applications
