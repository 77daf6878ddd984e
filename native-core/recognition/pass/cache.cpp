/*
 * Works out what each running application is from the user's corrections, saved decisions and
 * library evidence, and picks the few that still have to be asked about. A pass starts with
 * plan_limited, which loads the store, answers what it can and selects identities through the
 * scheduler. Each reply then goes to record, which saves a decision or starts a cooldown in
 * memory, and persist writes the state to disk. The working state is `saved`, while `baseline` is
 * the state last read or written and also marks that loading succeeded. Finally, classified joins
 * an answer with its evidence into the result for one process.
 */
#include "native-core/recognition/pass/cache.hpp"

#include <algorithm>
#include <limits>

#include "native-core/recognition/metadata/helper_metadata.hpp"

namespace corvane::classification {
namespace {

using application_metadata::Metadata;

// Times are in seconds: a failed request rests ten minutes, a retry time given by a reply is cut
// to at most an hour, and a saved unknown answer may be asked about again after an hour.
constexpr std::uint64_t kCooldownSeconds = 600;
constexpr std::uint64_t kRetryCapSeconds = 3600;
constexpr std::uint64_t kReaskSeconds = 3600;
// These reasons are also compared in the code: plan_limited tells a saved answer or a cooldown by
// them, and record tests a decision's source against kOffline.
constexpr std::string_view kLocalCache = "local cache";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kOffline = "offline";
constexpr std::string_view kBackgroundCooldown = "background allowance cooldown";
constexpr std::string_view kOfflineCooldown = "offline cooldown";

// The test is made before adding, so a sum that would wrap becomes the largest value; a wrapped
// time would lie in the past and end the wait at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool catalog_reason(std::string_view reason) {
  return reason.starts_with("catalog_match:") ||
         (reason.size() > 14 && reason.starts_with("shared_catalog:"));
}

bool shared_source(std::string_view source) {
  return source == "shared_cache" || (source.size() > 14 && source.starts_with("shared_catalog:"));
}

}  // namespace

// The account is part of the key, so a failure under one account does not hold back another;
// having no account is a key of its own.
FailureKey failure_key(const AccountId& account, const std::string& identity) {
  return {account, identity};
}

// plan_limited files its answers under this key and classified looks them up by it. Both must use
// it, or the answer is not found and shows as pending.
std::string application_key(const Metadata& metadata) {
  auto c = metadata.correction_identity();
  return c ? *c : metadata.identity();
}

Cache::Cache(std::filesystem::path db_path, recognition_pauses::Pauses pauses)
    : db_path(std::move(db_path)), pauses(std::move(pauses)) {}

std::expected<void, std::string> Cache::ensure_loaded() {
  // Loading happens once. A failed load leaves baseline empty, so the next call tries again.
  if (baseline) return {};
  operations::Observation observation(operations::Operation::RecognitionLoad);
  auto loaded = load_saved_inner(db_path);
  if (!loaded) {
    observation.finish(operations::Outcome::Failure);
    storage_error = loaded.error();
    notice = loaded.error();
    return std::unexpected(loaded.error());
  }
  observation.finish(operations::Outcome::Success);
  saved = *loaded;
  baseline = std::move(*loaded);
  // Only a notice that shows the old storage error is removed. This must come before storage_error
  // is cleared, as the comparison needs its value.
  if (notice && notice == storage_error) notice.reset();
  storage_error.reset();
  return {};
}

void Cache::reset_day(std::uint64_t now) {
  Diagnostics& d = saved.diagnostics;
  // Days are counted in whole UTC days since the epoch: 86,399 is still day 0 and 86,400 is day 1.
  // A new day starts the counters from nothing.
  if (d.utc_day != now / 86'400) {
    d = Diagnostics{};
    d.utc_day = now / 86'400;
  }
  std::erase_if(saved.decisions,
                [&](const auto& entry) { return !entry.second.valid(entry.first, now); });
  std::erase_if(cooldowns, [&](const auto& entry) { return entry.second.until <= now; });
}

// The first match wins: the user's correction, then a valid saved decision, then a running
// cooldown. An empty result means that nothing is known and nothing forbids asking.
std::optional<Answer> Cache::lookup_with_priority(const Metadata& metadata,
                                                  const AccountId& account, std::uint64_t now,
                                                  bool priority) {
  if (!baseline) return std::nullopt;
  // Corrections belong to an account, so without one they are not consulted.
  if (account) {
    if (auto c = metadata.correction_identity()) {
      auto it = saved.corrections.find({*account, *c});
      if (it != saved.corrections.end()) {
        return Answer{it->second,
                      it->second == Category::Game ? "your confirmation" : "your exclusion"};
      }
    }
  }
  std::string identity = metadata.identity();
  if (auto it = saved.decisions.find(identity);
      it != saved.decisions.end() && it->second.valid(identity, now)) {
    saved.diagnostics.local_hits += 1;
    // A catalogue decision keeps its source as the reason, because with_library and catalog_veto
    // recognise it by that text.
    return Answer{it->second.category,
                  it->second.catalog() ? it->second.source : std::string(kLocalCache)};
  }
  if (auto it = cooldowns.find(failure_key(account, identity));
      it != cooldowns.end() && now < it->second.until) {
    if (it->second.background_allowance()) {
      // A cooldown on the background allowance does not bind a priority application, which may be
      // asked about right away.
      if (priority) return std::nullopt;
      return Answer{Category::Unknown, std::string(kBackgroundCooldown)};
    }
    return Answer{Category::Unknown, std::string(kOfflineCooldown)};
  }
  return std::nullopt;
}

// Takes in the outcome of one request. A settled decision goes into the saved state and replaces
// nothing on disk until persist is called; a failure or a request to wait becomes a cooldown for
// this account and identity.
Answer Cache::record(const std::string& identity, const AccountId& account,
                     const std::expected<Reply, std::string>& result, bool background,
                     std::uint64_t now) {
  if (!ensure_loaded()) return Answer{Category::Unknown, "storage unavailable"};
  FailureKey key = failure_key(account, identity);
  if (!result) {
    offline = true;
    notice = result.error();
    cooldowns[key] =
        FailureCooldown{saturating_add(now, kCooldownSeconds), kFailedKind, background};
    return Answer{Category::Unknown, std::string(kOffline)};
  }
  const auto& [decision, retry] = *result;
  offline = false;
  Diagnostics& d = saved.diagnostics;
  if (shared_source(decision.source)) d.shared_hits += 1;
  d.inference_input_tokens += decision.input_tokens;
  // Worked out from the day's token total and not added up per reply: 500,000 tokens give 4,091.
  d.estimated_neurons = static_cast<double>(d.inference_input_tokens) * 8182.0 / 1'000'000.0;

  bool store = false;
  if (!retry) {
    // An offline decision is not saved; its expiry time serves as the end of the cooldown.
    if (decision.source == kOffline) {
      cooldowns[key] = FailureCooldown{decision.expires_at, kOfflineKind, background};
    } else {
      store = true;
    }
  } else {
    // With now at 10,000, a retry time of 20,000 is cut to 13,600, while 10,300 stays as it is.
    std::uint64_t until = std::min(saturating_add(now, kRetryCapSeconds), retry->retry_at);
    auto kind = static_cast<std::uint8_t>(retry->reason);
    if (retry->reason == RetryReason::ProviderUnavailable) {
      // Sets the flag again after the reply cleared it above. The failed kind stored with it is
      // what plan_limited looks for to keep the flag up.
      offline = true;
      cooldowns[key] = FailureCooldown{until, kFailedKind, background};
    } else if (retry->reason == RetryReason::Uncertain && decision.source != kOffline) {
      // An uncertain answer is saved and not cooled down; if it is unknown, plan_limited spaces
      // out the repeated asking.
      store = true;
    } else if ((retry->reason == RetryReason::InferencePaused ||
                retry->reason == RetryReason::LookupPaused) &&
               retry->scope != RetryScope::Identity) {
      // A pause wider than one identity is recorded for the account or for everyone, with the
      // uncapped retry time. Only a pause of inference can be limited to background requests. The
      // identity gets its own cooldown as well.
      pauses.record(retry->scope == RetryScope::Global, account,
                    retry->reason == RetryReason::InferencePaused && background, retry->retry_at,
                    now);
      cooldowns[key] = FailureCooldown{until, kind, background};
    } else {
      cooldowns[key] = FailureCooldown{until, kind, background};
    }
  }
  if (store) {
    // The observation opened by plan_limited ends once a decision is saved. During a cooldown it
    // stays open, until a later reply or until the application is gone.
    if (auto it = pending.find(identity); it != pending.end()) {
      it->second.finish(decision.category == Category::Unknown ? operations::Outcome::Unavailable
                                                               : operations::Outcome::Success);
      pending.erase(it);
    }
    if (ensure_loaded()) insert(identity, decision);
  }
  std::string reason = decision.source;
  // Read after the cooldown has been written, so an offline source caused by the background
  // allowance is reported under that name.
  if (decision.source == kOffline) {
    auto it = cooldowns.find(key);
    if (it != cooldowns.end() && it->second.background_allowance()) {
      reason = std::string(kBackgroundCooldown);
    }
  }
  return Answer{decision.category, std::move(reason)};
}

void Cache::insert(const std::string& identity, Decision decision) {
  // Replacing a decision never evicts another one.
  if (saved.decisions.size() >= kSavedCapacity && !saved.decisions.contains(identity)) {
    // Makes room by dropping the decision that expires first, found by a scan through all of them.
    auto oldest = saved.decisions.begin();
    for (auto it = saved.decisions.begin(); it != saved.decisions.end(); ++it) {
      if (it->second.expires_at < oldest->second.expires_at) oldest = it;
    }
    saved.decisions.erase(oldest);
  }
  saved.decisions.insert_or_assign(identity, std::move(decision));
}

// Choice 0 means game, 3 not a game and 255 undo. The change is written at once and taken back in
// memory when the write fails, so a failed call leaves the correction as it was.
std::expected<void, std::string> Cache::correct(const std::string& account,
                                                const std::string& identity, std::uint8_t choice) {
  if (auto loaded = ensure_loaded(); !loaded) return loaded;
  CorrectionKey key{account, identity};
  if (choice != 0 && choice != 3 && choice != 255) {
    return std::unexpected(std::string("Choose game, not a game, or undo."));
  }
  auto existing = saved.corrections.find(key);
  // The limit stops only new entries; changing or undoing an existing correction still works when
  // the store is full.
  if (choice != 255 && existing == saved.corrections.end() &&
      saved.corrections.size() >= kSavedCapacity) {
    return std::unexpected(std::string("Local correction limit reached."));
  }
  // Copied before the change, because erasing makes the iterator unusable and the old value is
  // needed to roll back.
  std::optional<Category> previous;
  if (existing != saved.corrections.end()) previous = existing->second;
  if (choice == 255) {
    saved.corrections.erase(key);
  } else {
    saved.corrections[key] = choice == 0 ? Category::Game : Category::Other;
  }
  notice.reset();
  persist();
  // The store is loaded at this point, so persist did attempt the write, and storage_error tells
  // how that write went.
  if (storage_error) {
    if (previous) {
      saved.corrections[key] = *previous;
    } else {
      saved.corrections.erase(key);
    }
    return std::unexpected(*storage_error);
  }
  return {};
}

void Cache::persist() {
  // Without a loaded state there is no baseline to write against, and the empty working state must
  // not go to the file.
  if (!ensure_loaded() || !baseline) return;
  operations::Observation observation(operations::Operation::RecognitionPersist);
  auto written = persist_saved_inner(db_path, saved, *baseline);
  if (!written) {
    observation.finish(operations::Outcome::Failure);
    storage_error = written.error() + " Tracking is unaffected.";
    notice = storage_error;
    return;
  }
  observation.finish(operations::Outcome::Success);
  // Both copies take the state the write returned, so the next write starts from a baseline that
  // matches this one.
  saved = *written;
  baseline = std::move(*written);
  if (notice && notice == storage_error) notice.reset();
  storage_error.reset();
}

// Tells whether the catalogue may still be asked about an application. A correction by this
// account, metadata that is not enriched or a running catalogue cooldown rules it out.
bool Cache::catalog_ready(const Metadata& metadata, const AccountId& account, std::uint64_t now) {
  if (!baseline) return false;
  auto correction = metadata.correction_identity();
  if (account && correction && saved.corrections.contains({*account, *correction})) return false;
  if (!metadata.enriched()) return false;
  std::string identity = metadata.identity();
  if (auto it = catalog_cooldowns.find(failure_key(account, identity));
      it != catalog_cooldowns.end() && now < it->second) {
    return false;
  }
  auto it = saved.decisions.find(identity);
  if (it == saved.decisions.end()) return true;
  if (!it->second.valid(identity, now)) return true;
  if (it->second.catalog()) return false;
  // A saved answer from elsewhere may still be replaced by the catalogue if it says game or
  // unknown; the other categories are taken as settled.
  return it->second.category == Category::Game || it->second.category == Category::Unknown;
}

// Keeps the queue in step with the eligible identities and returns the new ones. With a and b
// queued and b and c eligible, a leaves, c joins at the end and c is returned. After a change of
// account everything counts as new.
std::set<std::string> Scheduler::observe(const AccountId& account,
                                         const std::set<std::string>& eligible) {
  if (!account_ || *account_ != account) {
    queue_.clear();
    account_ = account;
  }
  std::erase_if(queue_, [&](const std::string& id) { return !eligible.contains(id); });
  std::set<std::string> present(queue_.begin(), queue_.end());
  std::set<std::string> added;
  for (const auto& id : eligible) {
    if (present.contains(id)) continue;
    queue_.push_back(id);
    added.insert(id);
  }
  return added;
}

// Takes turns through the queue, giving only the first place to a priority identity. From a, b, c,
// d, all pending, with priority c and limit 2, it picks c and then a, and the queue becomes b, d,
// c, a.
std::vector<std::string> Scheduler::select_limit(const std::set<std::string>& pending,
                                                 const std::set<std::string>& priority,
                                                 std::size_t limit) {
  std::vector<std::string> picked;
  if (limit == 0) return picked;
  auto take = [&](auto it) {
    // Copied first, since erasing destroys the element. Moving it to the back lets the others have
    // their turn in later passes.
    std::string id = *it;
    queue_.erase(it);
    queue_.push_back(id);
    picked.push_back(std::move(id));
  };
  auto first = std::find_if(queue_.begin(), queue_.end(), [&](const std::string& id) {
    return pending.contains(id) && priority.contains(id);
  });
  if (first == queue_.end()) {
    first = std::find_if(queue_.begin(), queue_.end(),
                         [&](const std::string& id) { return pending.contains(id); });
  }
  if (first == queue_.end()) return picked;
  take(first);
  while (picked.size() < limit) {
    auto next = std::find_if(queue_.begin(), queue_.end(), [&](const std::string& id) {
      // Picked identities are still pending and now at the back, so without this check a limit
      // above the number pending would pick them twice.
      return pending.contains(id) && std::find(picked.begin(), picked.end(), id) == picked.end();
    });
    if (next == queue_.end()) break;
    take(next);
  }
  return picked;
}

ScanPlan Cache::plan_limited(
    const std::vector<std::pair<session_core::ProcessIdentity, Metadata>>& candidates,
    const AccountId& account, bool authenticated, std::optional<std::uint32_t> foreground,
    const std::set<std::string>& evidence_ids, const std::set<std::string>& launcher_ids,
    std::uint64_t now, std::size_t limit) {
  // A failed load does not stop the plan: lookups then find nothing, and no identity is selected
  // further down.
  if (ensure_loaded()) reset_day(now);
  notice = storage_error;
  ScanPlan plan;
  std::set<std::string> foreground_set, applications;
  for (const auto& [process, metadata] : candidates) {
    std::string key = application_key(metadata);
    if (foreground && *foreground == process.pid) foreground_set.insert(key);
    if (metadata.regular_application) applications.insert(key);
    // Several processes may share a key; the metadata of the first one stands for them all.
    plan.metadata.try_emplace(key, metadata);
  }
  auto seen = [&](const std::string& key) {
    return applications.contains(key) || foreground_set.contains(key);
  };
  std::set<std::string> eligible;
  for (const auto& [key, metadata] : plan.metadata) {
    if (metadata.enriched() && seen(key) && !evidence_ids.contains(key) &&
        !launcher_ids.contains(key)) {
      eligible.insert(key);
    }
  }
  // Must run before select_limit, which picks only from the queue. The keys put into `uncached`
  // below meet the same conditions as the eligible ones, so they are queued by then.
  std::set<std::string> newly = scheduler.observe(account, eligible);
  // Cooldowns are dropped for keys that no candidate has any more, and so are reask times and open
  // observations below.
  std::erase_if(cooldowns, [&](const auto& e) { return !plan.metadata.contains(e.first.second); });
  // The offline flag lasts only while this account has a failed request still cooling down.
  bool failing = std::any_of(cooldowns.begin(), cooldowns.end(), [&](const auto& e) {
    return e.first.first == account && e.second.kind == kFailedKind && e.second.until > now;
  });
  if (!failing) offline = false;
  std::erase_if(reasked, [&](const auto& e) { return !plan.metadata.contains(e.first); });
  for (auto it = pending.begin(); it != pending.end();) {
    if (plan.metadata.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.finish(operations::Outcome::Unavailable);
    it = pending.erase(it);
  }

  std::set<std::string> uncached;
  for (const auto& [key, metadata] : plan.metadata) {
    bool priority = foreground_set.contains(key);
    auto ans = lookup_with_priority(metadata, account, now, priority);
    bool cached_unknown = ans && ans->first == Category::Unknown && ans->second == kLocalCache;
    Answer answer;
    // Library evidence makes a pending or saved unknown answer a game, but with_library leaves
    // corrections, catalogue answers and settled other categories alone.
    if (evidence_ids.contains(key)) {
      answer = with_library(ans ? *ans : Answer{Category::Unknown, std::string(kPending)}, true,
                            std::nullopt);
    } else if (launcher_ids.contains(key)) {
      // A known launcher is labelled as one unless a real answer exists; a saved unknown or a
      // cooldown does not count as such.
      if (!ans || cached_unknown || ans->second == kBackgroundCooldown ||
          ans->second == kOfflineCooldown) {
        answer =
            Answer{Category::Launcher, std::string(launcher_libraries::label::kCatalogLauncher)};
      } else {
        answer = *ans;
      }
    } else if (ans) {
      answer = *ans;
      if (cached_unknown && metadata.enriched() && seen(key)) {
        bool recent = false;
        // An identity asked about again at 5,000 is left alone until 8,600.
        if (auto r = reasked.find(key); r != reasked.end()) {
          recent = now < saturating_add(r->second, kReaskSeconds);
        }
        bool cooling = false;
        // The lookup returned the saved answer before it got to the cooldowns, so they are checked
        // here. As there, the foreground application passes a background allowance cooldown.
        if (auto c = cooldowns.find(failure_key(account, metadata.identity()));
            c != cooldowns.end() && c->second.until > now) {
          cooling = !(priority && c->second.background_allowance());
        }
        if (!recent && !cooling) uncached.insert(key);
      }
    } else if (!metadata.enriched()) {
      answer = Answer{Category::Unknown, "insufficient metadata"};
    } else if (seen(key)) {
      uncached.insert(key);
      // Opened once, on the first pass that finds the application unanswered, so later passes do
      // not restart it.
      if (!pending.contains(key)) {
        pending.emplace(key, operations::Observation(operations::Operation::RecognitionIdentify));
      }
      answer = Answer{Category::Unknown, std::string(kPending)};
    } else {
      answer = Answer{Category::Unknown, "not identified"};
    }
    plan.answers[key] = std::move(answer);
  }

  bool shares = std::any_of(foreground_set.begin(), foreground_set.end(),
                            [&](const std::string& k) { return uncached.contains(k); });
  // The foreground application goes first if it needs asking; otherwise an application that has
  // just appeared does.
  const std::set<std::string>& priority = shares ? foreground_set : newly;
  if (authenticated) {
    if (loaded()) plan.selected = scheduler.select_limit(uncached, priority, limit);
  } else if (!uncached.empty()) {
    notice = std::string(kSignInNotice);
  }
  for (const auto& id : plan.selected) {
    bool background = !foreground_set.contains(id);
    plan.hints[id] =
        ClassificationHints{background, pauses.active(account, background, now).has_value()};
    // Starts the hour's wait for a saved unknown answer when it is selected, whatever the reply
    // will be.
    if (plan.answers[id].second == kLocalCache) reasked[id] = now;
  }
  return plan;
}

// Evidence turns an unknown answer, or a game from the local cache, into a game with the
// evidence's label. The reason decides what is left alone, so the "your " prefix of corrections
// matters here.
Answer with_library(Answer answer, bool present, const std::optional<std::string>& label) {
  const std::string& reason = answer.second;
  if (reason.starts_with("your ") || catalog_reason(reason) || !present ||
      answer.first == Category::Launcher || answer.first == Category::Host ||
      answer.first == Category::Other) {
    return answer;
  }
  return Answer{Category::Game,
                label ? *label : std::string(launcher_libraries::label::kLauncherLaunchExecutable)};
}

Answer catalog_veto(Answer answer, const Metadata& metadata) {
  // Applies to catalogue answers only; a correction by the user stands even for an application
  // that looks like a helper.
  if (catalog_reason(answer.second) && !helper_metadata::catalog_metadata_allowed(metadata)) {
    return Answer{Category::Unknown, "helper metadata veto"};
  }
  return answer;
}

AppClassification classified(const session_core::ProcessIdentity& process, const Metadata& metadata,
                             const std::optional<launcher_libraries::Evidence>& evidence,
                             const std::map<std::string, Answer>& answers) {
  std::string key = application_key(metadata);
  // Evidence counts only with a launch match or a declaration; its label is reported either way.
  bool present = evidence && (evidence->launch_match || evidence->declaration);
  std::optional<std::string> label;
  if (evidence) label = std::string(evidence->label);
  auto found = answers.find(key);
  Answer answer = found != answers.end() ? found->second : Answer{Category::Unknown, "pending"};
  // The veto comes last. If it came first, its unknown answer would be turned into a game by the
  // evidence.
  answer = catalog_veto(with_library(std::move(answer), present, label), metadata);
  bool allowed = helper_metadata::catalog_metadata_allowed(metadata);
  // Refers into the answer, so it has to be read before the reason is moved out below.
  const std::string& reason = answer.second;
  AppClassification out;
  out.process = process;
  out.possible_game = answer.first == Category::Unknown && metadata.games_category &&
                      metadata.regular_application && reason != "helper metadata veto" && allowed;
  // An application the user has already corrected stays reviewable even if it looks like a helper,
  // so that the choice can be undone.
  out.reviewable = metadata.correction_identity().has_value() &&
                   (reason == "your exclusion" || reason == "your confirmation" ||
                    (allowed && reason != launcher_libraries::label::kCatalogLauncher));
  out.identity = key;
  out.evidence = label;
  out.launch_evidence = present;
  out.category = answer.first;
  out.reason = std::move(answer.second);
  return out;
}

void update_observations(std::vector<running_applications::Candidate>& observed,
                         std::vector<running_applications::Candidate> fresh, std::uint8_t kind,
                         std::optional<std::uint32_t> foreground) {
  if (kind == kFullPass) {
    observed = std::move(fresh);
    return;
  }
  // A partial pass replaces only what it looked at. The foreground process loses its old entry
  // even when nothing fresh came for it: with 10, 20 and 30 observed, 20 in front and only 30
  // fresh, 10 and the new 30 remain.
  std::erase_if(observed, [&](const running_applications::Candidate& c) {
    if (foreground && c.process.pid == *foreground) return true;
    return std::any_of(fresh.begin(), fresh.end(),
                       [&](const auto& n) { return n.process.pid == c.process.pid; });
  });
  for (auto& c : fresh) observed.push_back(std::move(c));
}

}  // namespace corvane::classification
