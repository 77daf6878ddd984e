/*
 * Shares the most recent discovery, together with the account scope it was made for, between
 * publishers and readers. Publishing replaces both under one lock and then signals subscribers,
 * who fetch the value themselves through the latest functions. A reader receives a discovery only
 * when its scope equals the stored one.
 */
#include "native-core/recognition/classification.hpp"

#include "native-core/auth/service.hpp"
#include "native-core/recognition/classification_shared.hpp"

namespace corvane::classification {

ClassificationHandle ClassificationHandle::create(std::filesystem::path database, Options options) {
  auto sources = options.sources ? options.sources : application_metadata::Sources::system();
  auto clock = options.clock ? options.clock : common::shared_system_clock();
  auto pauses = recognition_pauses::Pauses::load(recognition_pauses::path_beside(database));
  // The pauses are loaded first because the cache takes ownership of them. The load result is
  // discarded, so a cache that fails to load does not stop the handle from being created.
  Cache cache(database, std::move(pauses));
  (void)cache.ensure_loaded();
  auto shared = std::make_shared<Shared>(std::move(cache), std::move(sources), std::move(clock));
  return ClassificationHandle(std::move(shared));
}

std::expected<void, std::string> ClassificationHandle::publish(
    Discovery discovery, auth::ClassificationScope scope) const {
  {
    auto guard = shared_->discovery.lock();
    if (!guard) return std::unexpected(std::string(kDiscoveryUnavailable));
    (*guard)->first = std::move(discovery);
    (*guard)->second = std::move(scope);
  }
  // Sent after the guard is released, so a woken subscriber does not find this call still holding
  // the lock.
  shared_->changes.send(Changed{});
  return {};
}

std::expected<std::optional<Discovery>, std::string> ClassificationHandle::latest_for_scope(
    const auth::ClassificationScope& scope) const {
  auto guard = shared_->discovery.lock();
  if (!guard) return std::unexpected(std::string(kDiscoveryUnavailable));
  if ((*guard)->second != scope) return std::optional<Discovery>();
  return std::optional<Discovery>((*guard)->first);
}

std::expected<Discovery, std::string> ClassificationHandle::latest(
    const auth::AuthHandle& auth) const {
  auto scope = auth.classification_scope();
  if (!scope) return std::unexpected(scope.error());
  auto found = latest_for_scope(*scope);
  if (!found) return std::unexpected(found.error());
  // A scope mismatch becomes an empty Discovery here, not an error.
  return found->value_or(Discovery{});
}

runtime::WatchReceiver<Changed> ClassificationHandle::changes() const {
  return shared_->changes.subscribe();
}

}  // namespace corvane::classification
