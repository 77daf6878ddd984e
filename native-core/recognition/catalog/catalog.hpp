// The installed game catalogue index and the catalogue's storage status, which recognition reads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "native-core/recognition/catalog/index.hpp"

namespace corvane::game_catalog {

// The installed index and the catalogue's storage status. The hub makes one at start, hands it to
// the task that maintains the catalogue and to recognition; it is safe to share between threads.
class Catalog {
 public:
  // Replaces the installed index; the old one is released once no reader holds it.
  void install(Index index);
  // The title and kind of a macOS executable path in the installed index, or nothing.
  std::optional<Match> lookup_path(std::string_view path) const;
  // The same for an executable of `platform`: a Windows path (C:\Games\Quarry\quarry.exe, any
  // case and separators) or a macOS one.
  std::optional<Match> lookup_path(Platform platform, std::string_view path) const;
  // The installed index's one game title that `text` stands for, or nothing.
  std::optional<std::string> unique_game_title(std::string_view text) const;

  // Records the result of a catalogue load, save or confirmation: a failure is printed as
  // "Game catalog persistence: <text>" and kept until the next result.
  void report_storage(const std::expected<void, std::string>& result);
  std::optional<std::string> persistence_error() const;

 private:
  std::shared_ptr<const Index> current() const;

  mutable std::shared_mutex index_mutex_;
  std::shared_ptr<const Index> index_;
  mutable std::shared_mutex storage_mutex_;
  std::optional<std::string> storage_error_;
};

}  // namespace corvane::game_catalog
