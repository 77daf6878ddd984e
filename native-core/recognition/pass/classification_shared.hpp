// The state every copy of a classification handle shares.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "native-core/recognition/metadata/application_metadata.hpp"
#include "native-core/recognition/pass/cache.hpp"
#include "native-core/recognition/pass/classification.hpp"
#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/sync.hpp"

namespace corvane::classification {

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
  // A copy of `libraries` as of its last change, read without waiting for a pass.
  common::PoisonableMutex<std::shared_ptr<const launcher_libraries::Libraries>> published;

  // Called with `libraries` held after a refresh: copies the index when it changed.
  void publish_libraries(const launcher_libraries::Libraries& current) {
    auto guard = published.lock();
    if (!guard) return;
    auto& copy = **guard;
    if (copy && copy->generation() == current.generation()) return;
    copy = std::make_shared<const launcher_libraries::Libraries>(current);
  }
  common::PoisonableMutex<std::pair<Discovery, std::optional<auth::ClassificationScope>>> discovery;
  runtime::WatchSender<Changed> changes = runtime::watch<Changed>(Changed{}).first;

  std::uint64_t now() const { return clock->unix_seconds(); }
};

}  // namespace corvane::classification
