/*
 * Publishes a catalogue index to many readers: each lookup takes a shared pointer under a brief
 * lock and then searches without holding it. A second lock guards the storage status, so the two
 * never wait for each other.
 */
#include "native-core/recognition/catalog/catalog.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "native-core/recognition/catalog/normalize.hpp"
#include "platform/common/log.hpp"

namespace corvane::game_catalog {

void Catalog::install(Index index) {
  // Built before locking, so readers wait only for the pointer swap.
  auto next = std::make_shared<const Index>(std::move(index));
  std::shared_ptr<const Index> previous;
  {
    std::unique_lock lock(index_mutex_);
    previous = std::exchange(index_, std::move(next));
  }
  // The old index is released here, outside the lock, unless a reader still holds it.
}

// The returned copy keeps the index alive through a lookup even if install replaces it meanwhile.
// It is null until the first install.
std::shared_ptr<const Index> Catalog::current() const {
  std::shared_lock lock(index_mutex_);
  return index_;
}

std::optional<Match> Catalog::lookup_path(std::string_view path) const {
  return lookup_path(Platform::Macos, path);
}

std::optional<Match> Catalog::lookup_path(Platform platform, std::string_view path) const {
  const auto index = current();
  if (!index) return std::nullopt;
  // Some paths have no target, such as a macOS executable outside an app bundle.
  const auto target = match_target(platform, path);
  if (!target) return std::nullopt;
  return index->lookup(platform, *target);
}

std::optional<std::string> Catalog::unique_game_title(std::string_view text) const {
  const auto index = current();
  if (!index) return std::nullopt;
  return index->unique_title(text);
}

void Catalog::report_storage(const std::expected<void, std::string>& result) {
  // Logged before the lock is taken, so writing the line does not hold up readers.
  if (!result) log::line("Game catalog persistence: " + result.error());
  std::unique_lock lock(storage_mutex_);
  if (result) {
    storage_error_.reset();
  } else {
    storage_error_ = result.error();
  }
}

std::optional<std::string> Catalog::persistence_error() const {
  std::shared_lock lock(storage_mutex_);
  return storage_error_;
}

}  // namespace corvane::game_catalog
