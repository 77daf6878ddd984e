// The artwork loads of the standings panel, for the worker and its tests.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "native-app/host/core.hpp"
#include "native-core/backend/artwork.hpp"
#include "platform/runtime/sync.hpp"

namespace corvane::host {

// The companion catalogue shared by the loads, and when it may be fetched again. The lock is held
// across one catalogue fetch, so concurrent companion loads wait for that one fetch.
struct ArtworkCatalogState {
  runtime::Mutex lock;
  artwork::CompanionCatalog catalog;
  std::optional<common::MonoInstant> next_fetch;
};

// One image: the key with its PNG, or nothing when no candidate yields one.
runtime::Task<std::optional<std::pair<model::ArtworkKey, model::SharedBytes>>> load_artwork(
    model::ArtworkKey key, std::shared_ptr<artwork::ArtworkClient> client,
    std::shared_ptr<ArtworkCatalogState> catalog, std::shared_ptr<const common::Clock> clock);

// Sends a non-empty batch on the main lane, waiting for room; false when the lane is closed.
runtime::Task<bool> publish_artwork_batch(
    LaneSender lane, std::vector<std::pair<model::ArtworkKey, model::SharedBytes>> batch,
    std::uint64_t artwork_generation, std::uint64_t generation);

}  // namespace corvane::host
