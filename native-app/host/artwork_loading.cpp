// Background loading of the standings' rank crests and companion portraits: at most four loads
// at once, results handed to the worker in batches of at most four within 32 ms of the first.
// A newer standings load, a hidden window, a new generation or shut-down makes earlier work void.
#include <chrono>
#include <set>
#include <vector>

#include "native-app/host/artwork_loading.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/backend/artwork.hpp"
#include "platform/runtime/settled.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kParallelLoads = 4;
constexpr std::size_t kBatchSize = 4;
constexpr auto kBatchWindow = 32ms;
constexpr auto kCatalogRetryAfter = 300s;
constexpr auto kCatalogFreshFor = 86'400s;

using Loaded = std::optional<std::pair<model::ArtworkKey, model::SharedBytes>>;
using Batch = std::vector<std::pair<model::ArtworkKey, model::SharedBytes>>;

// Sends one message however the load ends, with an empty result standing for a failure. The
// scheduler counts messages to know how many loads still run, so a load that finished without
// sending would leave it waiting.
runtime::Task<void> load_child(model::ArtworkKey key,
                               std::shared_ptr<artwork::ArtworkClient> client,
                               std::shared_ptr<ArtworkCatalogState> catalog,
                               std::shared_ptr<const common::Clock> clock,
                               runtime::UnboundedSender<Loaded> results) {
  auto loading = load_artwork(std::move(key), client, catalog, clock);
  auto loaded = co_await runtime::settled(std::move(loading));
  results.send(std::move(loaded).value_or(std::nullopt));
}

// Aborts the children when the scheduler ends or is aborted.
struct Children {
  // Handles are only added during a run, so those of finished loads are aborted here as well.
  std::vector<runtime::TaskHandle> handles;
  ~Children() {
    for (const auto& handle : handles) handle.abort();
  }
};

// Starts up to kParallelLoads children, then starts one more for each result received, so keys
// begin in order but images arrive in any order. With six keys, the first four start at once, the
// first result starts the fifth and the second result the sixth.
runtime::Task<void> run_artwork_scheduler(std::vector<model::ArtworkKey> keys, LaneSender lane,
                                          std::shared_ptr<artwork::ArtworkClient> client,
                                          std::shared_ptr<ArtworkCatalogState> catalog,
                                          std::shared_ptr<const common::Clock> clock,
                                          std::uint64_t artwork_generation,
                                          std::uint64_t generation) {
  auto [results_tx, results] = runtime::unbounded_channel<Loaded>();
  Children children;
  std::size_t next = 0;
  std::size_t running = 0;
  while (next < keys.size() && running < kParallelLoads) {
    children.handles.push_back(
        runtime::spawn(load_child(keys[next++], client, catalog, clock, results_tx)));
    ++running;
  }
  Batch batch;
  // Set exactly while the batch holds an image. Without images there is nothing to hurry for, so
  // the wait below is then unlimited.
  std::optional<runtime::Instant> deadline;
  while (running > 0) {
    std::optional<Loaded> finished;
    if (deadline) {
      // Sending a batch or handling a result can outlast the deadline, so the remaining time is
      // clamped at zero rather than going negative.
      const runtime::Duration left =
          std::max(runtime::Duration::zero(), *deadline - runtime::now());
      auto waiting = runtime::timeout(left, results.recv());
      auto received = co_await std::move(waiting);
      if (received) finished = std::move(*received);
    } else {
      finished = co_await results.recv();
    }
    // Two levels of emptiness matter here: an empty outer value means that the window ran out, an
    // empty inner one that a load ended without an image.
    if (!finished) {
      // The deadline passed first.
      auto sending = publish_artwork_batch(lane, std::exchange(batch, Batch()), artwork_generation,
                                           generation);
      const bool delivered = co_await std::move(sending);
      // Returning destroys the children, which aborts the loads still running.
      if (!delivered) co_return;
      deadline.reset();
      continue;
    }
    // The slot is freed and refilled before the result is looked at, so a load without an image
    // also makes room for the next key.
    --running;
    if (next < keys.size()) {
      children.handles.push_back(
          runtime::spawn(load_child(keys[next++], client, catalog, clock, results_tx)));
      ++running;
    }
    if (!*finished) continue;
    batch.push_back(std::move(**finished));
    // Only the first image opens the window and later ones do not extend it: images at 0, 10 and
    // 20 ms leave together at 32 ms.
    if (!deadline) deadline = runtime::now() + kBatchWindow;
    if (batch.size() >= kBatchSize) {
      auto sending = publish_artwork_batch(lane, std::exchange(batch, Batch()), artwork_generation,
                                           generation);
      const bool delivered = co_await std::move(sending);
      if (!delivered) co_return;
      deadline.reset();
    }
  }
  // Once the last load has reported, up to three images may remain. They go out at once instead of
  // waiting for the window.
  auto sending =
      publish_artwork_batch(lane, std::exchange(batch, Batch()), artwork_generation, generation);
  const bool delivered = co_await std::move(sending);
  (void)delivered;
}

}  // namespace

runtime::Task<bool> publish_artwork_batch(LaneSender lane, Batch batch,
                                          std::uint64_t artwork_generation,
                                          std::uint64_t generation) {
  // An empty batch counts as delivered, so the scheduler can make its final call without checking.
  if (batch.empty()) co_return true;
  Command command = Command::ArtworkBatch{std::move(batch), artwork_generation, generation};
  co_return co_await lane.send(std::move(command));
}

// Collects candidate assets for the key, then fetches them one after another and returns the first
// that has a PNG.
runtime::Task<Loaded> load_artwork(model::ArtworkKey key,
                                   std::shared_ptr<artwork::ArtworkClient> client,
                                   std::shared_ptr<ArtworkCatalogState> catalog,
                                   std::shared_ptr<const common::Clock> clock) {
  std::vector<artwork::ArtworkAsset> candidates;
  if (const auto* crest = std::get_if<model::ArtworkKey::RankCrest>(&key.key)) {
    const auto tier = artwork::parse_rank_tier(crest->tier);
    // A tier that does not parse leaves the candidates empty, so the result is nothing and no
    // fetch is made.
    if (tier) {
      if (auto asset = artwork::resolve_rank_crest(tier)) candidates.push_back(std::move(*asset));
    }
  } else {
    const auto& companion = std::get<model::ArtworkKey::Companion>(key.key);
    // Checked before taking the lock, so a companion without any identification never triggers a
    // catalogue fetch.
    if (!companion.content_id && !companion.species) co_return std::nullopt;
    // Guards both the catalogue and next_fetch. It is released at the end of this branch, so image
    // fetches run in parallel.
    runtime::MutexGuard held = co_await catalog->lock.lock();
    const common::MonoInstant now = clock->monotonic();
    if (!catalog->next_fetch || now >= *catalog->next_fetch) {
      auto fetched = co_await client->fetch_companion_catalog();
      if (fetched) {
        catalog->catalog = std::move(*fetched);
        catalog->next_fetch = now + kCatalogFreshFor;
      } else {
        // A failed fetch keeps the previous catalogue, which is still used below, and later loads
        // do not ask again for 300 s.
        catalog->next_fetch = now + kCatalogRetryAfter;
      }
    }
    candidates = artwork::resolve_companion_artwork(catalog->catalog, companion.content_id,
                                                    companion.species);
  }
  for (auto& candidate : candidates) {
    auto fetching = client->fetch(std::move(candidate));
    auto image = co_await std::move(fetching);
    // A failed fetch, an absent image and an image without PNG data all move on to the next
    // candidate.
    if (!image || !*image || !(*image)->png) continue;
    model::SharedBytes bytes(*(*image)->png);
    co_return std::pair(std::move(key), std::move(bytes));
  }
  co_return std::nullopt;
}

void Worker::load_board_artwork() {
  if (!visible() || !artwork_client) return;
  // A set, so entries that share a tier or companion lead to a single load.
  std::set<model::ArtworkKey> wanted;
  if (auto guard = core->model.lock()) {
    if (const auto* board = (**guard).leaderboard.value()) {
      for (const auto& entry : board->entries) {
        wanted.insert(model::ArtworkKey::rank_crest(entry.tier));
        wanted.insert(
            model::ArtworkKey::companion(entry.companion_content_id, entry.companion_species));
      }
    }
  }
  // Drops images the board no longer needs. Without a board the wanted set is empty and all
  // artwork goes.
  update([&](model::AppModel& m) {
    std::erase_if(m.artwork, [&](const auto& entry) { return !wanted.contains(entry.first); });
  });
  std::vector<model::ArtworkKey> missing;
  if (auto guard = core->model.lock()) {
    for (const auto& key : wanted) {
      if (!(**guard).artwork.contains(key)) missing.push_back(key);
    }
  }
  // Done before the early return below, so earlier work is void even when nothing new has to be
  // loaded.
  abort_artwork(core->artwork_task);
  ++artwork_generation;
  if (missing.empty()) return;
  // Kept across board loads, so the catalogue's fetch times outlive a single scheduler run.
  if (!artwork_catalog) artwork_catalog = std::make_shared<ArtworkCatalogState>();
  const std::uint64_t generation = core->generation.load();
  auto slot = core->artwork_task.lock();
  // The window may have been hidden since the check at the top, so visibility is read again with
  // the slot held.
  if (!slot || !core->window_visible.load()) return;
  if (**slot) (**slot)->abort();
  **slot = core->runtime->spawn(run_artwork_scheduler(std::move(missing), command_sender,
                                                      artwork_client, artwork_catalog, core->clock,
                                                      artwork_generation, generation));
}

}  // namespace corvane::host
