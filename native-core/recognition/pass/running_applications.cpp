/*
 * Finds game candidates in two stages: a read of one process (program, metadata record, launcher
 * evidence), which a Memory may keep between passes, and a decision made on every pass, which adds
 * the regular flag and the catalogue's answer. A full pass runs Memory's begin, then a read for
 * each process, then keep_only. A pass over a single pid leaves out keep_only, so the reads of
 * other processes survive it. Signed declarations are checked again separately, in
 * revalidate_signed.
 */
#include "native-core/recognition/pass/running_applications.hpp"

#include <map>
#include <set>
#include <unordered_set>

#include "native-core/recognition/catalog/catalog.hpp"
#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "native-core/recognition/metadata/desktop_entries.hpp"
#include "native-core/recognition/metadata/helper_metadata.hpp"
#include "native-core/recognition/metadata/signed_games.hpp"
#include "native-core/recognition/metadata/signer.hpp"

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
  // Catalogue launcher evidence sets neither flag, so it is not strong and decide() has to accept
  // it by its label.
  return e && (e->launch_match || e->declaration);
}
// Goes by the label, not the declaration flag, so revalidate_signed observes again just what came
// from a signed declaration.
bool signed_label(const std::optional<Evidence>& e) {
  return e && e->label == launcher_libraries::label::kSignedDeclaration;
}

// revalidate_signed uses this key both to notice that an application changed and to group its
// running instances, so both must be computed here.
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

// Without a workspace the list is empty, and a full pass then treats each process as not regular.
std::vector<std::uint32_t> regular_application_pids(const Sources& sources) {
  return sources.workspace ? sources.workspace->regular_application_pids()
                           : std::vector<std::uint32_t>{};
}

namespace {

// What a process is read for: its program, that program's metadata record and its launcher
// library's evidence. Nothing of it depends on the catalogue or on the regular-application flag.
Read read_process(const Sources& sources, desktop::ProcessTable& table,
                  const desktop::ProcessInfo& process, Libraries& libraries, Memory* memory) {
  const auto fingerprint = [memory](const fs::path& file) {
    return memory ? memory->fingerprint(file) : application_metadata::fingerprint(file);
  };
  Read read;
  // Set before the early returns, because Memory::read compares these two: a process with no
  // program or record is remembered as such and not looked up again while nothing changes.
  read.start_time = process.start_time_ms;
  read.executable = process.executable;
  read.program = program_of(sources, table, process);
  if (!read.program) return read;
  // The files the record comes from, taken before they are read: a change after this is seen
  // by the next pass.
  const fs::path& path = read.program->executable;
  read.files.emplace_back(path, fingerprint(path));
  // For Nebula.app/Contents/MacOS/Nebula the record also depends on the bundle's Info.plist and
  // its seal. Both are listed whether or not they exist.
  fs::path parent = path.parent_path();
  if (parent.filename() == "MacOS" && parent.parent_path().filename() == "Contents") {
    fs::path contents = parent.parent_path();
    for (fs::path file : {contents / "Info.plist", contents / "_CodeSignature/CodeResources"}) {
      read.files.emplace_back(file, fingerprint(file));
    }
  }
  read.record = process_metadata(sources, *read.program, &libraries);
  if (!read.record) return read;
  read.library = libraries.evidence(path);
  return read;
}

// The candidate a read makes, with the catalogue's answer of now.
std::optional<Candidate> decide(const Sources& sources, const desktop::ProcessInfo& process,
                                const Read& read, bool regular) {
  namespace label = launcher_libraries::label;
  if (!read.record) return std::nullopt;
  // A copy, because the read may belong to Memory while the regular flag holds for this pass
  // alone.
  std::optional<application_metadata::Metadata> record = read.record;
  record->regular_application = regular;

  std::optional<Evidence> library;
  if (read.library) library = helper_metadata::for_metadata(*read.library, *record);
  std::optional<Evidence> chosen;
  // Order of preference: strong library evidence, a strong catalogue match or a catalogue
  // launcher, weak library evidence, and last a signed declaration. So a library that merely hints
  // at a game gives way to a catalogue executable.
  if (strong(library)) {
    chosen = library;
  } else {
    std::optional<Evidence> catalog;
    if (auto match = catalog_match(sources, *read.program)) {
      if (match->kind == game_catalog::Kind::Launcher) {
        catalog = Evidence{std::nullopt, std::nullopt, label::kCatalogLauncher, false, false};
      } else {
        catalog = Evidence{match->title, std::nullopt, label::kCatalogExecutable, true, false};
      }
      catalog = helper_metadata::for_metadata(std::move(*catalog), *record);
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
  // A launcher label or a declaration does not make up for a missing bundle id; that takes a
  // launch match and a file identity together.
  if (!record->bundle_id && !launched) return std::nullopt;
  return Candidate{process_identity(process), std::move(*record), std::move(chosen)};
}

// Leaves out this program itself. A start time of 0 is refused because pid and start time together
// tell a process from a later one with the same pid.
bool readable(const Sources& sources, const desktop::ProcessInfo& process) {
  return process.pid != sources.own_pid && process.start_time_ms != 0 && process.executable;
}

}  // namespace

// Either generation can affect any record, so a change in one drops all reads; absent desktop
// entries count as generation 0. File identities are dropped on every call: without that, read()
// would compare against those of an earlier pass and miss changed files.
void Memory::begin(const Sources& sources, const Libraries& libraries) {
  std::uint64_t index = libraries.generation();
  std::uint64_t entries = sources.desktop_entries ? sources.desktop_entries->generation() : 0;
  if (index != libraries_generation_ || entries != entries_generation_) {
    reads_.clear();
    libraries_generation_ = index;
    entries_generation_ = entries;
  }
  taken_.clear();
}

std::optional<application_metadata::Fingerprint> Memory::fingerprint(const fs::path& file) {
  auto [at, added] = taken_.try_emplace(file.native());
  if (added) at->second = application_metadata::fingerprint(file);
  return at->second;
}

// The reference points into reads_ and holds until this pid is read again or its entry is
// forgotten; decide() uses it at once.
const Read& Memory::read(const Sources& sources, desktop::ProcessTable& table,
                         const desktop::ProcessInfo& process, Libraries& libraries) {
  auto found = reads_.find(process.pid);
  if (found != reads_.end()) {
    const Read& known = found->second;
    // A reused pid shows another start time; a process that replaced its program keeps its start
    // time but shows another executable.
    bool same = known.start_time == process.start_time_ms && known.executable == process.executable;
    for (std::size_t i = 0; same && i < known.files.size(); ++i) {
      same = fingerprint(known.files[i].first) == known.files[i].second;
    }
    if (same) return known;
  }
  ++reads_done_;
  return reads_[process.pid] = read_process(sources, table, process, libraries, this);
}

// Needs the full process list, as any pid not in it is forgotten.
void Memory::keep_only(const std::vector<desktop::ProcessInfo>& processes) {
  std::unordered_set<std::uint32_t> running;
  for (const auto& process : processes) running.insert(process.pid);
  std::erase_if(reads_, [&](const auto& entry) { return !running.contains(entry.first); });
}

std::optional<Candidate> candidate(const Sources& sources, desktop::ProcessTable& table,
                                   const desktop::ProcessInfo& process, Libraries& libraries,
                                   bool regular, Memory* memory) {
  if (!readable(sources, process)) return std::nullopt;
  if (memory) {
    return decide(sources, process, memory->read(sources, table, process, libraries), regular);
  }
  return decide(sources, process, read_process(sources, table, process, libraries, nullptr),
                regular);
}

std::vector<Candidate> candidates(const Sources& sources, Libraries& libraries, Memory* memory) {
  std::vector<Candidate> out;
  auto table = sources.process_table();
  // Returns before the memory is touched, so a failed table costs the next pass nothing.
  if (!table) return out;
  auto regular_list = regular_application_pids(sources);
  std::set<std::uint32_t> regular(regular_list.begin(), regular_list.end());
  if (memory) memory->begin(sources, libraries);
  const std::vector<desktop::ProcessInfo> processes =
      memory ? (*table)->processes_since(memory->processes()) : (*table)->processes();
  for (const auto& process : processes) {
    bool is_regular = regular.contains(process.pid);
    if (auto c = candidate(sources, **table, process, libraries, is_regular, memory)) {
      out.push_back(std::move(*c));
    }
  }
  if (memory) memory->keep_only(processes);
  return out;
}

std::optional<Candidate> candidate_for_pid(const Sources& sources, std::uint32_t pid,
                                           Libraries& libraries, Memory* memory) {
  auto table = sources.process_table();
  if (!table) return std::nullopt;
  auto process = (*table)->process(pid);
  if (!process) return std::nullopt;
  if (memory) memory->begin(sources, libraries);
  // The pid is taken to be the frontmost one, so it counts as regular without asking the
  // workspace.
  return candidate(sources, **table, *process, libraries, true, memory);
}

std::vector<Candidate> revalidate_signed(std::vector<Candidate> candidates, const Observe& observe,
                                         const signed_games::UniqueTitle& unique_game_title) {
  std::vector<Candidate> kept;
  kept.reserve(candidates.size());
  for (auto& c : candidates) {
    if (signed_label(c.evidence)) {
      auto fresh = observe(c.process);
      if (!fresh || key_of(*fresh) != key_of(c.metadata)) continue;
      // The flag comes from the pass, not from the observer, and has to be in place before
      // evidence_with judges the metadata.
      fresh->regular_application = c.metadata.regular_application;
      c.metadata = std::move(*fresh);
      if (!signed_games::evidence_with(c.metadata, unique_game_title)) c.evidence.reset();
    }
    kept.push_back(std::move(c));
  }
  // Dropped candidates no longer count here. One instance without strong evidence marks its key
  // false, wherever it stands in the list, which is why evidence is removed in a separate loop
  // afterwards. Evidence of other kinds stays even then.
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
