// The running applications a pass looks at: each process's program and metadata, and the local
// evidence that it is a game (its launcher library, the game catalogue, a signed declaration),
// kept only for applications with an identity of their own.
//
//   auto found = running_applications::candidates(sources, libraries);
//   found[0].metadata.identity();
//   found[0].evidence;  // why it may be a game, before the backend is asked
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native-core/recognition/launchers/launcher_evidence.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/recognition/metadata/signed_games.hpp"
#include "native-core/recognition/metadata/signer.hpp"
#include "platform/desktop/process_table.hpp"
#include "session-core/records.hpp"

namespace corvane::launcher_libraries {
class Libraries;
}

namespace corvane::running_applications {

struct Candidate {
  session_core::ProcessIdentity process;
  application_metadata::Metadata metadata;
  std::optional<launcher_libraries::Evidence> evidence;

  bool operator==(const Candidate&) const = default;
};

// What a pass read of one process: its program, that program's metadata record and launcher
// library evidence, and the identities of the files the record came from.
struct Read {
  std::uint64_t start_time = 0;
  std::optional<std::filesystem::path> executable;  // as the process table gave it
  std::optional<application_metadata::Program> program;
  std::optional<application_metadata::Metadata> record;
  std::optional<launcher_libraries::Evidence> library;
  std::vector<std::pair<std::filesystem::path, std::optional<application_metadata::Fingerprint>>>
      files;
};

// What the passes before read of each running process, so that a pass that finds nothing new
// does almost nothing: a process is read again only when its start time or executable changed,
// when a file its record came from has another identity (device, inode, size, times), or when
// the launcher libraries or the desktop entries changed since. The catalogue, which answers from
// memory, is asked on every pass. The process table itself reads again only the processes whose
// stat file changed (desktop::KnownProcesses).
class Memory {
 public:
  // At the start of a pass: forgets everything when the libraries or desktop entries changed.
  void begin(const application_metadata::Sources& sources,
             const launcher_libraries::Libraries& libraries);
  // The process's read, from memory when nothing it came from changed.
  const Read& read(const application_metadata::Sources& sources, desktop::ProcessTable& table,
                   const desktop::ProcessInfo& process, launcher_libraries::Libraries& libraries);
  // Forgets the processes that are not in `processes`.
  void keep_only(const std::vector<desktop::ProcessInfo>& processes);

  // A file's identity, taken once per pass: processes of one application share their files.
  std::optional<application_metadata::Fingerprint> fingerprint(const std::filesystem::path& file);

  // What the process table read of every process, for reading the table again.
  desktop::KnownProcesses& processes() { return processes_; }

  std::size_t size() const { return reads_.size(); }
  // How many processes were read rather than remembered, over the memory's life.
  std::uint64_t reads_done() const { return reads_done_; }

 private:
  std::unordered_map<std::uint32_t, Read> reads_;
  desktop::KnownProcesses processes_;
  // The identities of files taken during this pass, by path.
  std::unordered_map<std::string, std::optional<application_metadata::Fingerprint>> taken_;
  // The generations of the libraries and desktop entries the reads were made with.
  std::uint64_t libraries_generation_ = 0, entries_generation_ = 0;
  std::uint64_t reads_done_ = 0;
};

std::optional<std::uint32_t> foreground_pid(const application_metadata::Sources& sources);
// This machine's frontmost application.
std::optional<std::uint32_t> foreground_pid();
std::vector<std::uint32_t> regular_application_pids(const application_metadata::Sources& sources);
// The candidates among every running process; with `memory`, what is unchanged since the last
// pass is not read again.
std::vector<Candidate> candidates(const application_metadata::Sources& sources,
                                  launcher_libraries::Libraries& libraries,
                                  Memory* memory = nullptr);
std::optional<Candidate> candidate_for_pid(const application_metadata::Sources& sources,
                                           std::uint32_t pid,
                                           launcher_libraries::Libraries& libraries,
                                           Memory* memory = nullptr);
std::optional<Candidate> candidate(const application_metadata::Sources& sources,
                                   desktop::ProcessTable& table,
                                   const desktop::ProcessInfo& process,
                                   launcher_libraries::Libraries& libraries, bool regular,
                                   Memory* memory = nullptr);

// A process's fresh metadata, when it is still the same process.
using Observe = std::function<std::optional<application_metadata::Metadata>(
    const session_core::ProcessIdentity&)>;
// Every pass checks signed-declaration evidence again: a candidate that has gone or whose
// application changed is dropped, one that no longer qualifies loses it, and it is kept only
// where every running instance of that application has strong evidence.
std::vector<Candidate> revalidate_signed(std::vector<Candidate> candidates, const Observe& observe,
                                         const signed_games::UniqueTitle& unique_game_title);

}  // namespace corvane::running_applications
