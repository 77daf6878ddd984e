// The last good game catalogue, kept in the catalog_ tables of recognition.sqlite with its
// entity tag and the time the backend last delivered or confirmed it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/recognition/catalog/document.hpp"
#include "native-core/storage/sqlite.hpp"

namespace corvane::game_catalog {

struct Saved {
  Payload payload;
  std::optional<std::string> etag;
  uint64_t checked_at_ms = 0;

  bool operator==(const Saved&) const = default;
};

// The stored copy (nothing when none is stored), read inside the caller's transaction.
std::expected<std::optional<Saved>, std::string> read_catalog(sqlite::Connection& db);

std::expected<std::optional<Saved>, std::string> load_inner(const std::filesystem::path& path);
// Replaces the stored copy with `saved`.
std::expected<void, std::string> save_inner(const std::filesystem::path& path, const Saved& saved);
// The same from the document as received, which Index::read accepted, without its Payload.
std::expected<void, std::string> save_document(const std::filesystem::path& path,
                                               std::string_view json,
                                               const std::optional<std::string>& etag,
                                               uint64_t checked_at_ms);
// Records that the backend confirmed the stored copy at `checked_at_ms`.
std::expected<void, std::string> checked_inner(const std::filesystem::path& path,
                                               uint64_t checked_at_ms);

}  // namespace corvane::game_catalog
