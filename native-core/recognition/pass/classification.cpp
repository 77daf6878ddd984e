/*
 * Runs recognition passes: it collects the running applications, answers what the cache and
 * launcher evidence can, publishes that, asks the backend about the foreground application and
 * publishes again. Blocking reads run on the blocking pool, while the coroutines hold `cache_lock`
 * across their waits, so a pass and a correction take turns on the cache. Locks nest in the order
 * `cache_lock`, `libraries`, then `memory` or `published`. The account scope read early in a pass
 * or correction is compared again after waits, so that an answer obtained for one account is not
 * stored or listed for another. Readers take the last published discovery or library copy and need
 * not wait for a pass.
 */
#include "native-core/recognition/pass/classification.hpp"

#include <set>

#include "native-core/auth/service.hpp"
#include "native-core/backend/operations.hpp"
#include "native-core/recognition/catalog/catalog.hpp"
#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "native-core/recognition/metadata/app_presentation.hpp"
#include "native-core/recognition/metadata/helper_metadata.hpp"
#include "native-core/recognition/metadata/signed_games.hpp"
#include "native-core/recognition/pass/cache.hpp"
#include "native-core/recognition/pass/running_applications.hpp"
#include "platform/common/json.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/settled.hpp"
#include "platform/runtime/sync.hpp"

namespace corvane::classification {

// The state every copy of a classification handle shares.
struct ClassificationHandle::Shared {
  Shared(Cache cache, std::shared_ptr<const application_metadata::Sources> sources,
         std::shared_ptr<const common::Clock> clock, launcher_libraries::Libraries libraries)
      : cache(std::move(cache)),
        sources(std::move(sources)),
        clock(std::move(clock)),
        libraries(std::move(libraries)) {}

  // Held for a whole pass and for a correction; guards `cache`.
  runtime::Mutex cache_lock;
  Cache cache;
  std::shared_ptr<const application_metadata::Sources> sources;
  std::shared_ptr<const common::Clock> clock;
  // Taken only on the blocking pool.
  common::PoisonableMutex<launcher_libraries::Libraries> libraries;
  // What the passes read of the running processes; taken after `libraries`, on the blocking pool.
  common::PoisonableMutex<running_applications::Memory> memory;
  // A copy of `libraries` as of its last change, read without waiting for a pass.
  common::PoisonableMutex<std::shared_ptr<const launcher_libraries::Libraries>> published;

  // Called with `libraries` held after a refresh: copies the index when it changed.
  void publish_libraries(const launcher_libraries::Libraries& current) {
    // If the mutex is poisoned the update is skipped, and the refresh that called this still
    // counts as done.
    auto guard = published.lock();
    if (!guard) return;
    auto& copy = **guard;
    // An equal generation means the index has not changed, which spares a full copy on each
    // refresh that found nothing new.
    if (copy && copy->generation() == current.generation()) return;
    copy = std::make_shared<const launcher_libraries::Libraries>(current);
  }
  // The scope stays empty until the first publish, so before that no reader's scope matches and
  // the default discovery is not mistaken for a result.
  common::PoisonableMutex<std::pair<Discovery, std::optional<auth::ClassificationScope>>> discovery;
  runtime::WatchSender<Changed> changes = runtime::watch<Changed>(Changed{}).first;

  std::uint64_t now() const { return clock->unix_seconds(); }
};

namespace {

namespace rt = runtime;
using application_metadata::Metadata;
using running_applications::Candidate;
using Scope = auth::ClassificationScope;

constexpr std::string_view kLauncherEvidenceUnavailable = "Launcher evidence unavailable.";
// A share that got no catalogue answer in a pass begun at second 1000 is held back until 1600; at
// 1600 the entry counts as expired and is erased.
constexpr std::uint64_t kCatalogCooldownSeconds = 600;
// Budget shared by both kinds of request: when one catalogue share is chosen, the plan is given 4
// - 1 = 3.
constexpr std::size_t kRequestsPerPass = 4;

template <class T>
using Result = std::expected<T, std::string>;

// Returns the bare error, which converts to any `std::expected` with a string error, so one helper
// serves functions with different value types.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// What one blocking read brings back. `poisoned` reports that the launcher index could not be
// locked, which differs from finding no applications.
struct Gathered {
  std::vector<Candidate> candidates;
  std::optional<std::uint32_t> foreground;
  bool poisoned = false;
};

// Holds `libraries` to the end, so every candidate of the pass is judged against the same launcher
// index. A foreground pass yields at most one candidate.
Gathered gather(const std::shared_ptr<ClassificationHandle::Shared>& shared, std::uint8_t kind) {
  Gathered out;
  auto guard = shared->libraries.lock();
  if (!guard) {
    out.poisoned = true;
    return out;
  }
  launcher_libraries::Libraries& libraries = **guard;
  const auto& sources = *shared->sources;
  if (kind == kFullPass) {
    // The refresh comes before the candidates are read, so that their evidence comes from the new
    // index. A foreground pass skips it and uses the index as it stands.
    libraries.refresh();
    shared->publish_libraries(libraries);
  }
  // Without its memory (a pass failed inside it), a pass reads everything.
  auto memory_guard = shared->memory.lock();
  running_applications::Memory* memory = memory_guard ? &**memory_guard : nullptr;
  auto first = running_applications::foreground_pid(sources);
  if (kind == kFullPass) {
    out.candidates = running_applications::candidates(sources, libraries, memory);
  } else if (first) {
    if (auto c = running_applications::candidate_for_pid(sources, *first, libraries, memory)) {
      out.candidates.push_back(std::move(*c));
    }
  }
  auto second = running_applications::foreground_pid(sources);
  // The foreground is reported when both reads agree. With pid 41 before and 57 after, the
  // candidates are kept but `foreground` stays empty, so this pass sends no request.
  if (first && second && *first == *second) out.foreground = first;
  return out;
}

// Observes the signed candidates again through a callback. The callback passes no launcher index,
// so this step does not need the `libraries` lock.
std::vector<Candidate> revalidate(const std::shared_ptr<ClassificationHandle::Shared>& shared,
                                  std::vector<Candidate> observed) {
  auto sources = shared->sources;
  return running_applications::revalidate_signed(
      std::move(observed),
      [&](const session_core::ProcessIdentity& p) {
        return application_metadata::observe(*sources, p, nullptr);
      },
      signed_games::unique_titles(sources->catalog));
}

// Still the foreground application, and still the same application.
bool still_foreground(const std::shared_ptr<ClassificationHandle::Shared>& shared,
                      const session_core::ProcessIdentity& process, const std::string& key) {
  const auto& sources = *shared->sources;
  // The cheap pid comparison comes first, so an application that has already left the front costs
  // no metadata read.
  if (running_applications::foreground_pid(sources) != process.pid) return false;
  std::optional<Metadata> fresh;
  {
    // The lock covers just the observation and is released before the last foreground read.
    auto guard = shared->libraries.lock();
    if (!guard) return false;
    fresh = application_metadata::observe(sources, process, &**guard);
  }
  // The same pid is not enough: the process must still be readable and give the same key as when
  // the request was planned.
  if (!fresh || application_key(*fresh) != key) return false;
  // Observing takes time, so the foreground is read once more; a switch made meanwhile also counts
  // as no longer in front.
  return running_applications::foreground_pid(sources) == process.pid;
}

// Evidence counts as strong when the launcher index matched the launch or holds a declaration. Any
// other evidence, or none, leaves the application to the other sources.
bool strong(const std::optional<launcher_libraries::Evidence>& e) {
  return e && (e->launch_match || e->declaration);
}

// Assembles what readers see. One notice fits, so the first present wins: a storage error, then
// the cache's own notice, then the catalogue's persistence error.
Discovery build_discovery(Cache& cache, const game_catalog::Catalog* catalog,
                          const AccountId& account, std::uint64_t now,
                          std::vector<AppClassification> apps) {
  Discovery d;
  d.paused_until = cache.pauses.active(account, false, now);
  d.apps = std::move(apps);
  if (cache.storage_error) {
    d.notice = cache.storage_error;
  } else if (cache.notice) {
    d.notice = cache.notice;
  } else if (catalog) {
    d.notice = catalog->persistence_error();
  }
  d.diagnostics = cache.saved.diagnostics;
  d.offline = cache.offline;
  return d;
}

// Keeps the order of `observed` and sends nothing; it can therefore run once before the requests
// and again after them with more answers filled in.
std::vector<AppClassification> classify_all(const std::vector<Candidate>& observed,
                                            const std::map<std::string, Answer>& answers) {
  std::vector<AppClassification> apps;
  apps.reserve(observed.size());
  for (const auto& c : observed)
    apps.push_back(classified(c.process, c.metadata, c.evidence, answers));
  return apps;
}

// Tells whether a reply settles a catalogue share. A Game decision for which `catalog()` is false
// does not, so that share goes on cooldown, whereas Launcher, Host and Other settle it from
// whichever source.
bool catalogue_answer(const std::expected<Reply, std::string>& result) {
  if (!result) return false;
  const Decision& d = result->first;
  return d.catalog() || d.category == Category::Launcher || d.category == Category::Host ||
         d.category == Category::Other;
}

// The classify job of one request: its reply, or the sentence why there is none.
rt::Task<Result<Reply>> request(auth::AuthHandle auth, Scope scope, Metadata metadata,
                                std::optional<std::uint32_t> steam_id, ClassificationHints hints,
                                std::string identity, std::uint64_t now) {
  // The metadata is taken back out of the finished body, so the value handed to the account
  // service is the one `request_body` built for this application and Steam id.
  std::string body = request_body(metadata, steam_id);
  auto parsed = common::json::parse(body);
  common::json::Value metadata_json = parsed ? *parsed->find("metadata") : common::json::Value();
  auto send = auth.catalog_classification(std::move(scope), std::move(metadata_json), steam_id,
                                          hints.background, hints.lookup);
  auth::BytesResult bytes = co_await std::move(send);
  // A failed exchange is passed on with its own sentence; only received bytes reach the decoder.
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return decode_reply(*bytes, identity, now);
}

}  // namespace

ClassificationHandle ClassificationHandle::create(std::filesystem::path database, Options options) {
  auto sources = options.sources ? options.sources : application_metadata::Sources::system();
  auto clock = options.clock ? options.clock : common::shared_system_clock();
  // Pauses are read right away, unlike the decisions, from a path derived from the database's own.
  auto pauses = recognition_pauses::Pauses::load(recognition_pauses::path_beside(database));
  // The saved decisions are read by the first pass or correction, not here: the handle is made
  // while the companion starts, and the database waits for recognition itself.
  Cache cache(database, std::move(pauses));
  std::optional<std::filesystem::path> home;
  // An explicit home wins, then a non-empty HOME. With neither, `home` stays empty and the
  // libraries are built without one.
  if (!options.home.empty()) {
    home = options.home;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    home = std::filesystem::path(h);
  }
  // The callback holds its own copy of the clock pointer, so moving `clock` into the shared state
  // below does not affect it.
  launcher_libraries::Libraries libraries(std::move(home), [clock] { return clock->monotonic(); });
  auto shared = std::make_shared<Shared>(std::move(cache), std::move(sources), std::move(clock),
                                         std::move(libraries));
  return ClassificationHandle(std::move(shared));
}

std::shared_ptr<const launcher_libraries::Libraries> ClassificationHandle::libraries() const {
  auto guard = shared_->published.lock();
  if (!guard) return nullptr;
  // Hands out a shared pointer to a constant copy. A reader may go on using it after a later
  // refresh has published another.
  return **guard;
}

std::optional<app_presentation::Titled> title_for_process(const ClassificationHandle& handle,
                                                          const session_core::ProcessIdentity& p) {
  const auto& shared = handle.shared();
  // The temporary returned by `libraries()` lives until the full call ends, which keeps the raw
  // pointer valid for exactly that long.
  return app_presentation::title_for_process(*shared->sources, p.pid, p.name, p.start_time,
                                             handle.libraries().get());
}

std::expected<void, std::string> ClassificationHandle::publish(
    Discovery discovery, auth::ClassificationScope scope) const {
  {
    // Discovery and scope change under one lock, so a reader cannot pair one account's
    // applications with another's scope. The block ends before the signal, so a woken reader does
    // not find the lock still held here.
    auto guard = shared_->discovery.lock();
    if (!guard) return fail(kDiscoveryUnavailable);
    (*guard)->first = std::move(discovery);
    (*guard)->second = std::move(scope);
  }
  shared_->changes.send(Changed{});
  return {};
}

std::expected<std::optional<Discovery>, std::string> ClassificationHandle::latest_for_scope(
    const auth::ClassificationScope& scope) const {
  auto guard = shared_->discovery.lock();
  if (!guard) return fail(kDiscoveryUnavailable);
  // A discovery of another scope is reported as no discovery rather than as an error; `latest`
  // then turns that into an empty one.
  if ((*guard)->second != scope) return std::optional<Discovery>();
  return std::optional<Discovery>((*guard)->first);
}

std::expected<Discovery, std::string> ClassificationHandle::latest(
    const auth::AuthHandle& auth) const {
  auto scope = auth.classification_scope();
  if (!scope) return std::unexpected(scope.error());
  auto found = latest_for_scope(*scope);
  if (!found) return std::unexpected(found.error());
  return found->value_or(Discovery{});
}

runtime::WatchReceiver<Changed> ClassificationHandle::changes() const {
  return shared_->changes.subscribe();
}

// Goes through gathering, revalidation, planning, a first publish, up to a few requests one after
// another, and a second publish. An error return after the first publish leaves that first
// discovery in place.
rt::Task<ScanResult> scan_kind(ClassificationHandle handle, auth::AuthHandle auth,
                               std::uint8_t kind) {
  std::shared_ptr<ClassificationHandle::Shared> shared = handle.shared();
  operations::Observation observation(operations::Operation::RecognitionScan);
  auto locking = shared->cache_lock.lock();
  // Held until the coroutine ends, across every wait below. This is what keeps two passes from
  // overlapping and lets `cache` be used here without further locking.
  rt::MutexGuard held = co_await std::move(locking);
  Cache& cache = shared->cache;
  // Read here as the pass's own save is written below; a failure is kept in the cache, shown
  // with the discovery and tried again by the next pass.
  (void)cache.ensure_loaded();

  auto gathering = rt::blocking([shared, kind] { return gather(shared, kind); });
  // `settled` turns a failure inside the blocking job into an empty result, so it ends this pass
  // with a sentence instead of an exception.
  auto gathered_or = co_await rt::settled(std::move(gathering));
  if (!gathered_or) co_return fail(kDiscoveryUnavailable);
  Gathered gathered = std::move(*gathered_or);
  if (gathered.poisoned) co_return fail(kLauncherEvidenceUnavailable);
  const std::optional<std::uint32_t> foreground = gathered.foreground;
  // The kind matters for the merge: a foreground pass brings one candidate or none, which must not
  // be read as the full list of what is running.
  update_observations(cache.observations, std::move(gathered.candidates), kind, foreground);

  auto revalidating = rt::blocking(
      [shared, observed = cache.observations] { return revalidate(shared, observed); });
  auto revalidated = co_await rt::settled(std::move(revalidating));
  if (!revalidated) co_return fail(kDiscoveryUnavailable);
  cache.observations = std::move(*revalidated);

  // The rest of the pass works on this list, and `target` below points into it.
  const std::vector<Candidate> observed = cache.observations;
  std::vector<std::pair<session_core::ProcessIdentity, Metadata>> pairs;
  for (const auto& c : observed) pairs.emplace_back(c.process, c.metadata);

  auto scope_read = auth.classification_scope();
  if (!scope_read) co_return std::unexpected(scope_read.error());
  // This scope is fixed for the pass. Later reads are compared with it, and both discoveries are
  // published under it.
  const Scope scope = *scope_read;
  const AccountId account = scope.user;
  // Read once, so planning, cooldowns and recorded answers of one pass all use the same second.
  const std::uint64_t now = shared->now();

  // Per key, over every observation with that key.
  std::map<std::string, bool> all_strong, all_launcher;
  std::map<std::string, std::optional<std::uint32_t>> steam;
  std::map<std::string, bool> steam_same;
  for (const auto& c : observed) {
    std::string key = application_key(c.metadata);
    // Each flag starts true and one observation that falls short clears it, so a key counts as
    // strong or as a launcher only if all its processes agree.
    auto [s, s_new] = all_strong.try_emplace(key, true);
    if (!strong(c.evidence)) s->second = false;
    auto [l, l_new] = all_launcher.try_emplace(key, true);
    if (!c.evidence || c.evidence->label != launcher_libraries::label::kCatalogLauncher)
      l->second = false;
    // A Steam id is taken from strong evidence alone; weaker evidence counts as having no id.
    std::optional<std::uint32_t> id =
        strong(c.evidence) ? c.evidence->steam_app_id : std::optional<std::uint32_t>();
    auto [m, m_new] = steam.try_emplace(key, id);
    auto [same, same_new] = steam_same.try_emplace(key, true);
    // Two processes of one key with ids 4242 and 4242 keep the id. With 4242 and 17, or 4242 and
    // none, the key drops out of `steam_ids` and is not shared with the catalogue.
    if (!id || m->second != id) same->second = false;
  }
  std::set<std::string> evidence_ids, launcher_ids, steam_ids;
  std::map<std::string, std::uint32_t> steam_map;
  for (const auto& [key, yes] : all_strong) {
    if (yes) evidence_ids.insert(key);
  }
  for (const auto& [key, yes] : all_launcher) {
    if (yes) launcher_ids.insert(key);
  }
  for (const auto& [key, id] : steam) {
    if (steam_same[key] && id) {
      steam_map[key] = *id;
      steam_ids.insert(key);
    }
  }
  // Drops cooldowns that have ended and those of applications no longer observed with an agreed
  // Steam id, so the map does not keep growing.
  std::erase_if(cache.catalog_cooldowns, [&](const auto& e) {
    return !steam_ids.contains(e.first.second) || e.second <= now;
  });
  std::set<std::string> catalog_ready;
  // Readiness is tested for the foreground process alone, because the loop below sends nothing for
  // an application that is not in front.
  if (foreground) {
    for (const auto& c : observed) {
      if (c.process.pid != *foreground) continue;
      std::string key = application_key(c.metadata);
      if (steam_ids.contains(key) && cache.catalog_ready(c.metadata, account, now)) {
        catalog_ready.insert(key);
      }
    }
  }
  // The scheduler is told of the Steam applications even when signed out; choosing a share, at
  // most one per pass, needs an authenticated scope.
  std::set<std::string> newly = cache.catalog_scheduler.observe(account, steam_ids);
  std::vector<std::string> shares;
  if (scope.authenticated) shares = cache.catalog_scheduler.select_limit(catalog_ready, newly, 1);

  ScanPlan plan = cache.plan_limited(pairs, account, scope.authenticated, foreground, evidence_ids,
                                     launcher_ids, now, kRequestsPerPass - shares.size());
  Discovery first = build_discovery(cache, shared->sources->catalog.get(), account, now,
                                    classify_all(observed, plan.answers));
  // Published before any request, so readers see the cached and local answers without waiting for
  // the network.
  if (auto published = handle.publish(first, scope); !published) {
    co_return std::unexpected(published.error());
  }

  bool failed = false;
  bool scope_changed = false;
  std::vector<std::pair<std::string, bool>> order;  // identity, catalogue share
  // Catalogue shares go first; the planned classifications follow with what is left of the budget.
  for (const auto& id : shares) order.emplace_back(id, true);
  for (const auto& id : plan.selected) order.emplace_back(id, false);
  for (const auto& [identity, catalogue] : order) {
    auto again = auth.classification_scope();
    if (!again) co_return std::unexpected(again.error());
    // Ends the requests and marks the change, which makes the closing discovery list no
    // applications for the old scope.
    if (*again != scope) {
      scope_changed = true;
      break;
    }
    const Candidate* target = nullptr;
    for (const auto& c : observed) {
      if (foreground && c.process.pid == *foreground && application_key(c.metadata) == identity) {
        target = &c;
        break;
      }
    }
    // Without a matching foreground process the whole loop ends, not just this identity; with no
    // known foreground it ends on the first one.
    if (!target) break;
    // An earlier request may have taken a while, so the foreground is checked afresh before each
    // one. The job owns copies of the process and identity.
    auto checking = rt::blocking([shared, process = target->process, identity] {
      return still_foreground(shared, process, identity);
    });
    auto still = co_await rt::settled(std::move(checking));
    if (!still.value_or(false)) break;
    auto before = auth.classification_scope();
    if (!before) co_return std::unexpected(before.error());
    // Compared again because the foreground check suspended, and the account may have changed
    // during it.
    if (*before != scope) {
      scope_changed = true;
      break;
    }
    cache.saved.diagnostics.misses += 1;
    ClassificationHints hints;
    if (auto h = plan.hints.find(identity); h != plan.hints.end()) hints = h->second;
    auto meta = plan.metadata.find(identity);
    Metadata metadata = meta != plan.metadata.end() ? meta->second : target->metadata;
    std::optional<std::uint32_t> steam_id;
    // The Steam id goes along with a catalogue share only; an ordinary classification leaves it
    // empty even when the id is known.
    if (catalogue) {
      if (auto s = steam_map.find(identity); s != steam_map.end()) steam_id = s->second;
    }
    // This refusal stands unless the request is really sent, so a signed-out scope takes the same
    // path as a failed request.
    std::expected<Reply, std::string> result = fail("Sign in to share catalog recognition.");
    auto current = auth.classification_scope();
    if (!current) {
      result = std::unexpected(current.error());
    } else if (*current == scope && current->authenticated) {
      auto sending = request(auth.clone(), scope, metadata, steam_id, hints, identity, now);
      result = co_await std::move(sending);
    }
    if (!result) failed = true;
    auto after = auth.classification_scope();
    if (!after) co_return std::unexpected(after.error());
    // Checked before the result is used: a reply that arrives after an account change is dropped,
    // neither recorded nor put on cooldown.
    if (*after != scope) {
      scope_changed = true;
      break;
    }
    if (catalogue && !catalogue_answer(result)) {
      // An unsettled share is not recorded as a decision. With `now` at 1,700,000,000 the entry
      // ends at 1,700,000,600; the notice is set only if the request itself failed.
      cache.catalog_cooldowns[failure_key(account, identity)] = now + kCatalogCooldownSeconds;
      if (!result) cache.notice = result.error();
    } else {
      // Failures are handed to `record` too. The answer it returns goes into the plan, which is
      // how the second discovery comes to show it.
      plan.answers[identity] = cache.record(identity, account, result, hints.background, now);
    }
  }

  auto final_scope = auth.classification_scope();
  if (!final_scope) co_return std::unexpected(final_scope.error());
  std::vector<AppClassification> apps;
  // After an account change the list stays empty, so the old account's answers are not listed
  // again.
  if (*final_scope == scope && !scope_changed) apps = classify_all(observed, plan.answers);
  // Saved even when the scope changed, and before the discovery is built, so that a storage error
  // from this save can appear as its notice.
  cache.persist();
  Discovery second =
      build_discovery(cache, shared->sources->catalog.get(), account, now, std::move(apps));
  if (auto published = handle.publish(second, scope); !published) {
    co_return std::unexpected(published.error());
  }
  // One failed request or a storage error marks the pass as failed, although the caller still gets
  // its discovery.
  observation.finish(failed || cache.storage_error ? operations::Outcome::Failure
                                                   : operations::Outcome::Success);
  co_return std::make_pair(std::move(second), scope);
}

rt::Task<void> refresh_libraries(ClassificationHandle handle) {
  auto refreshing = rt::blocking([shared = handle.shared()] {
    auto guard = shared->libraries.lock();
    // Does not take `cache_lock`, so it can run between the blocking steps of a pass. With a
    // poisoned index it returns quietly, and the last published copy stays readable.
    if (!guard) return;
    (*guard)->refresh();
    shared->publish_libraries(**guard);
  });
  co_await std::move(refreshing);
}

// Checks the choice and observes the process before taking `cache_lock`, so invalid requests are
// refused without waiting for a pass. Then it stores the choice and updates the published list in
// place, with no new pass.
rt::Task<std::expected<void, std::string>> correct_game(ClassificationHandle handle,
                                                        auth::AuthHandle auth,
                                                        session_core::ProcessIdentity process,
                                                        std::optional<Category> category,
                                                        HoldLifecycle hold_lifecycle) {
  std::shared_ptr<ClassificationHandle::Shared> shared = handle.shared();
  auto scope_read = auth.classification_scope();
  if (!scope_read) co_return std::unexpected(scope_read.error());
  const Scope scope = *scope_read;
  if (!scope.user) co_return fail("Sign in to save an account-local confirmation.");
  if (category && *category != Category::Game && *category != Category::Other) {
    co_return fail("Choose game, not a game, or undo.");
  }
  struct Observed {
    std::optional<Metadata> metadata;
    bool helper = false;
  };
  auto observing = rt::blocking([shared, process] {
    Observed out;
    auto guard = shared->libraries.lock();
    // The throw reaches the caller as the failed result of `settled`, apart from the case of a
    // process that could not be observed.
    if (!guard) throw std::runtime_error("libraries unavailable");
    out.metadata = application_metadata::observe(*shared->sources, process, &**guard);
    if (out.metadata) out.helper = !helper_metadata::catalog_metadata_allowed(*out.metadata);
    return out;
  });
  auto observed = co_await rt::settled(std::move(observing));
  if (!observed) co_return fail("Application observation unavailable.");
  Observed seen = std::move(*observed);
  if (!seen.metadata) co_return fail("This process changed or is unavailable. Refresh and retry.");
  auto correction = seen.metadata->correction_identity();
  if (!correction) {
    co_return fail(
        "This app cannot be remembered reliably. Keep the game open, refresh, and try again.");
  }
  // Only the choice of game is refused for a helper; excluding it or undoing an earlier choice is
  // still allowed.
  if (category == Category::Game && seen.helper) {
    co_return fail("This app is a launcher or helper, so it cannot be tracked as a game.");
  }
  auto locking = shared->cache_lock.lock();
  rt::MutexGuard held = co_await std::move(locking);
  auto again = auth.classification_scope();
  if (!again) co_return std::unexpected(again.error());
  // Waiting for the lock can last a whole pass, so the account is compared again before anything
  // is written.
  if (*again != scope) co_return fail("Account changed. Retry the correction.");
  // With no callback the default value counts as success with an empty guard. A guard that was
  // given lives until the coroutine ends, past the store and the list update.
  auto lifecycle = hold_lifecycle ? hold_lifecycle() : std::expected<LifecycleGuard, std::string>();
  if (!lifecycle) co_return std::unexpected(lifecycle.error());
  auto third = auth.classification_scope();
  if (!third) co_return std::unexpected(third.error());
  if (*third != scope) co_return fail("Account changed. Retry the correction.");
  Cache& cache = shared->cache;
  // The stored codes are 255 for undo, 0 for game and 3 for not a game; the check above has ruled
  // out other categories.
  std::uint8_t choice = !category ? 255 : (*category == Category::Game ? 0 : 3);
  if (auto stored = cache.correct(*scope.user, *correction, choice); !stored) {
    co_return std::unexpected(stored.error());
  }
  const std::uint64_t now = shared->now();
  // Looked up after the store, so the answer already reflects the new choice, or what remains once
  // it is undone.
  auto answer = cache.lookup(*seen.metadata, scope.user, now);
  bool changed = false;
  {
    auto guard = shared->discovery.lock();
    if (!guard) co_return fail(kDiscoveryUnavailable);
    auto& [discovery, published_scope] = **guard;
    // A list published for another scope is left alone; the choice is stored all the same.
    if (published_scope == scope) {
      for (auto& app : discovery.apps) {
        // One choice covers every listed process with this identity, not just the one the user
        // picked.
        if (app.identity != *correction) continue;
        auto c = std::find_if(cache.observations.begin(), cache.observations.end(),
                              [&](const Candidate& o) { return o.process == app.process; });
        // Without its observation an entry cannot be classified again, so it keeps its old state.
        if (c == cache.observations.end()) continue;
        // With no answer left, for example after an undo, the application falls back to unknown
        // and pending.
        Answer base = answer ? *answer : Answer{Category::Unknown, "pending"};
        std::map<std::string, Answer> answers{{*correction, base}};
        AppClassification fresh = classified(c->process, c->metadata, c->evidence, answers);
        if (fresh.category != app.category || fresh.reason != app.reason) changed = true;
        app = std::move(fresh);
      }
    }
  }
  // Sent after the discovery lock is released, and only if a category or reason differs, so
  // repeating the same choice wakes nobody.
  if (changed) shared->changes.send(Changed{});
  co_return std::expected<void, std::string>();
}

}  // namespace corvane::classification
