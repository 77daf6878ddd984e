// The stored snapshot of the classification cache in recognition.sqlite: decisions by
// application identity, the user's corrections by account and identity, and the daily counters.
// A snapshot is saved as the difference against the one the caller last loaded or saved.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "native-core/recognition/decisions/decision.hpp"
#include "native-core/storage/sqlite.hpp"

namespace corvane::classification {

struct Diagnostics {
  uint64_t utc_day = 0;  // Unix seconds / 86,400
  uint64_t local_hits = 0;
  uint64_t shared_hits = 0;
  uint64_t misses = 0;
  uint64_t inference_input_tokens = 0;
  double estimated_neurons = 0.0;  // finite and not negative

  bool operator==(const Diagnostics&) const = default;
};

// (account key, identity)
using CorrectionKey = std::pair<std::string, std::string>;

struct Saved {
  Diagnostics diagnostics;
  std::map<std::string, Decision> decisions;
  std::map<CorrectionKey, Category> corrections;

  bool operator==(const Saved&) const = default;
};

// Most decisions, and most corrections, a stored snapshot may hold.
inline constexpr std::size_t kSavedCapacity = 512;

// Reads and checks the stored snapshot inside the caller's transaction.
std::expected<Saved, std::string> read_saved(sqlite::Connection& db);

std::expected<Saved, std::string> load_saved_inner(const std::filesystem::path& path);

// Writes what differs between `current` and `baseline` in one transaction and returns the
// snapshot read back from the file; on failure nothing is written.
std::expected<Saved, std::string> persist_saved_inner(const std::filesystem::path& path,
                                                      const Saved& current, const Saved& baseline);

}  // namespace corvane::classification
