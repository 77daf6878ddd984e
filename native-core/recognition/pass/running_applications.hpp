// The running applications a pass looks at: each process's program and metadata, and the local
// evidence that it is a game (its launcher library, the game catalogue, a signed declaration),
// kept only for applications with an identity of their own.
//
//   auto found = running_applications::candidates(sources, libraries);
//   found[0].metadata.identity();
//   found[0].evidence;  // why it may be a game, before the backend is asked
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "native-core/recognition/launchers/launcher_evidence.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/recognition/metadata/signed_games.hpp"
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

std::optional<std::uint32_t> foreground_pid(const application_metadata::Sources& sources);
// This machine's frontmost application.
std::optional<std::uint32_t> foreground_pid();
std::vector<std::uint32_t> regular_application_pids(const application_metadata::Sources& sources);
std::vector<Candidate> candidates(const application_metadata::Sources& sources,
                                  launcher_libraries::Libraries& libraries);
std::optional<Candidate> candidate_for_pid(const application_metadata::Sources& sources,
                                           std::uint32_t pid,
                                           launcher_libraries::Libraries& libraries);
std::optional<Candidate> candidate(const application_metadata::Sources& sources,
                                   desktop::ProcessTable& table,
                                   const desktop::ProcessInfo& process,
                                   launcher_libraries::Libraries& libraries, bool regular);

// A process's fresh metadata, when it is still the same process.
using Observe = std::function<std::optional<application_metadata::Metadata>(
    const session_core::ProcessIdentity&)>;
// Every pass checks signed-declaration evidence again: a candidate that has gone or whose
// application changed is dropped, one that no longer qualifies loses it, and it is kept only
// where every running instance of that application has strong evidence.
std::vector<Candidate> revalidate_signed(std::vector<Candidate> candidates, const Observe& observe,
                                         const signed_games::UniqueTitle& unique_game_title);

}  // namespace corvane::running_applications
