// The classification cache behind the handle's asynchronous lock: decisions, corrections,
// counters, cooldowns, pauses, request queues and the observed applications; and the plan
// that turns the observed applications into answers and requests. Every operation assumes the
// lock is held.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native-core/backend/operations.hpp"
#include "native-core/recognition/decisions/decision.hpp"
#include "native-core/recognition/decisions/recognition_pauses.hpp"
#include "native-core/recognition/decisions/saved_decisions.hpp"
#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/recognition/pass/discovery.hpp"
#include "native-core/recognition/pass/running_applications.hpp"

namespace corvane::classification {

using Answer = std::pair<Category, std::string>;
using AccountId = std::optional<std::string>;
using FailureKey = std::pair<AccountId, std::string>;

inline constexpr std::uint8_t kOfflineKind = 255;
inline constexpr std::uint8_t kFailedKind = 3;
inline constexpr std::string_view kSignInNotice =
    "Sign in to classify uncached apps. Local game recognition continues.";

// Holds an identity back until `until`, an absolute time on the same clock as the `now` passed to
// the cache. A retry 600 seconds ahead leaves `until` at `now + 600`.
struct FailureCooldown {
  std::uint64_t until = 0;
  std::uint8_t kind = kFailedKind;
  bool background = false;

  bool operator==(const FailureCooldown&) const = default;
  // A background cooldown of kind inference_paused or lookup_only.
  bool background_allowance() const { return background && (kind == 0 || kind == 5); }
};

// The account is part of the key, so a cooldown met under one account does not hold back another.
// Entries without an account sort first, since an empty optional compares less than a value.
FailureKey failure_key(const AccountId& account, const std::string& identity);

// Both flags are false for the foreground application. Others carry `background`, and also
// `lookup` while background requests are paused.
struct ClassificationHints {
  bool background = false;
  bool lookup = false;
  bool operator==(const ClassificationHints&) const = default;
};

// Shares a limited number of requests fairly among many identities by taking turns. Picked
// identities go to the back of the queue, and observing under a different account starts the queue
// afresh.
class Scheduler {
 public:
  // Newly added identities, ascending.
  std::set<std::string> observe(const AccountId& account, const std::set<std::string>& eligible);
  // Priority identities come first, then the queue from its front. With a to e queued, priority c
  // and limit 4, it picks c, a, b, d. The queue is then e, c, a, b, d, so a next call with limit 2
  // picks e, c.
  std::vector<std::string> select_limit(const std::set<std::string>& pending,
                                        const std::set<std::string>& priority, std::size_t limit);
  const std::deque<std::string>& queue() const { return queue_; }

 private:
  std::deque<std::string> queue_;
  // The nested optional separates "nothing observed yet" from "observed without an account", which
  // a single optional could not tell apart.
  std::optional<AccountId> account_;  // never set until the first observe
};

// `answers` also covers applications that are not in `selected`, so a caller has something to show
// before, or without, a request.
struct ScanPlan {
  std::vector<std::string> selected;
  std::map<std::string, application_metadata::Metadata> metadata;
  std::map<std::string, Answer> answers;
  std::map<std::string, ClassificationHints> hints;
};

// The key of an application: its correction identity, else its identity.
std::string application_key(const application_metadata::Metadata& metadata);

class Cache {
 public:
  Cache(std::filesystem::path db_path, recognition_pauses::Pauses pauses);

  // Loading is a separate step from construction, so it can report failure to the caller.
  std::expected<void, std::string> ensure_loaded();
  void reset_day(std::uint64_t now);
  std::optional<Answer> lookup_with_priority(const application_metadata::Metadata& metadata,
                                             const AccountId& account, std::uint64_t now,
                                             bool priority);
  std::optional<Answer> lookup(const application_metadata::Metadata& metadata,
                               const AccountId& account, std::uint64_t now) {
    return lookup_with_priority(metadata, account, now, false);
  }
  // An error gives the answer Unknown with "offline", sets `offline` and puts the message in
  // `notice`. A reply gives its decision as the answer even when its retry keeps that decision
  // from being stored.
  Answer record(const std::string& identity, const AccountId& account,
                const std::expected<Reply, std::string>& result, bool background,
                std::uint64_t now);
  // Stored decisions are bounded at 512. Replacing one evicts nothing, while a new identity at the
  // bound pushes out the decision that expires first.
  void insert(const std::string& identity, Decision decision);
  // choice: 0 game, 3 other, 255 undo.
  std::expected<void, std::string> correct(const std::string& account, const std::string& identity,
                                           std::uint8_t choice);
  void persist();
  bool catalog_ready(const application_metadata::Metadata& metadata, const AccountId& account,
                     std::uint64_t now);

  // `foreground` is a process id, and its application may be asked about where a background one
  // would not be. `limit` bounds the requests of one pass, not the answers.
  ScanPlan plan_limited(
      const std::vector<std::pair<session_core::ProcessIdentity, application_metadata::Metadata>>&
          candidates,
      const AccountId& account, bool authenticated, std::optional<std::uint32_t> foreground,
      const std::set<std::string>& evidence_ids, const std::set<std::string>& launcher_ids,
      std::uint64_t now, std::size_t limit);

  // Derived from `baseline` rather than a flag of its own, so the two cannot disagree.
  bool loaded() const { return baseline.has_value(); }

  std::optional<Saved> baseline;
  std::vector<running_applications::Candidate> observations;
  std::filesystem::path db_path;
  Scheduler scheduler;
  Scheduler catalog_scheduler;
  std::optional<std::string> storage_error;
  std::optional<std::string> notice;
  recognition_pauses::Pauses pauses;
  // Decisions are keyed by identity alone, corrections by account and identity, so a user's choice
  // stays with that account.
  Saved saved;
  std::map<FailureKey, FailureCooldown> cooldowns;
  std::map<FailureKey, std::uint64_t> catalog_cooldowns;
  std::map<std::string, std::uint64_t> reasked;
  std::map<std::string, operations::Observation> pending;
  bool offline = false;
};

// Part of the classified application of one observation (answers by key).
Answer with_library(Answer answer, bool present, const std::optional<std::string>& label);
Answer catalog_veto(Answer answer, const application_metadata::Metadata& metadata);
// The answer is found by the application's key, not by process. Launch evidence can turn a pending
// answer into a game, but it does not override the user's exclusion.
AppClassification classified(const session_core::ProcessIdentity& process,
                             const application_metadata::Metadata& metadata,
                             const std::optional<launcher_libraries::Evidence>& evidence,
                             const std::map<std::string, Answer>& answers);

// The kind-1 and kind-0 update of the observed list.
void update_observations(std::vector<running_applications::Candidate>& observed,
                         std::vector<running_applications::Candidate> fresh, std::uint8_t kind,
                         std::optional<std::uint32_t> foreground);

}  // namespace corvane::classification
