/*
 * Loads and saves a snapshot of decisions, corrections and counters. Loading reads the three
 * tables in one transaction and validates them with read_saved. Saving runs that same check on the
 * stored state, writes only the differences between two snapshots given by the caller, then checks
 * again before the commit. An early return leaves the transaction uncommitted, so its guard rolls
 * the changes back.
 */
#include "native-core/recognition/decisions/saved_decisions.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "native-core/recognition/decisions/recognition_store.hpp"

namespace corvane::classification {

namespace {

// Used when a statement fails or a value has the wrong type or range, such as a hit count of -1.
// The text below is for values that read well but break a rule, such as -0.5 neurons.
constexpr char kUnreadable[] = "Classification database values could not be read.";
constexpr char kInvalid[] = "Classification database values are invalid; original retained.";

using Unexpected = std::unexpected<std::string>;

// Column numbers follow the SELECT in read_saved, so both must change together. One unreadable
// column rejects the row, and with it the whole load.
std::optional<Decision> decision_row(const sqlite::Statement& row) {
  auto identity = row.text(0);
  // The limit makes the later cast to uint8_t lossless: 256 is refused and does not wrap to 0.
  const auto version = row.unsigned_integer(1, 255);
  const auto category_name = row.text(2);
  const auto category = category_name ? read_category(*category_name) : std::nullopt;
  const auto confidence = row.real(3);
  const auto expires_at = row.unsigned_integer(4);
  auto source = row.text(5);
  const auto input_tokens = row.unsigned_integer(6);
  if (!identity || !version || !category || !confidence || !expires_at || !source ||
      !input_tokens) {
    return std::nullopt;
  }
  return Decision{static_cast<uint8_t>(*version),
                  std::move(*identity),
                  *category,
                  *confidence,
                  *expires_at,
                  std::move(*source),
                  *input_tokens};
}

// Reads up to one row past the capacity, so an over-full table shows without reading it whole.
template <class Row>
bool read_rows(sqlite::Connection& db, const char* sql, Row&& take) {
  auto statement = sqlite::Statement::prepare(db, sql);
  if (!statement) return false;
  // Counting from 0 to 512 inclusive allows at most 513 rows. The callback sees each of them and
  // may stop the reading by returning false.
  for (std::size_t count = 0; count <= kSavedCapacity; ++count) {
    const int rc = statement->step();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW || !take(*statement)) return false;
  }
  // Reached after 513 rows without seeing the end. This still counts as success, so that
  // read_saved can report the capacity error and not an unreadable table.
  return true;
}

bool execute_each(sqlite::Statement& statement) {
  const bool done = statement.step() == SQLITE_DONE;
  // The reset comes first in the expression so that it runs even after a failed step.
  return statement.reset() && done;
}

bool write_decisions(sqlite::Connection& db, const Saved& current, const Saved& baseline) {
  // Prepared on first use and then reused, so a save without differences prepares nothing.
  std::optional<sqlite::Statement> remove, upsert;
  // Only rows known to the baseline are deleted; a stored row in neither snapshot stays. With
  // baseline {A, B} and current {changed B, C}, A is deleted here, then B and C are written below.
  for (const auto& [identity, decision] : baseline.decisions) {
    if (current.decisions.contains(identity)) continue;
    if (!remove)
      remove = sqlite::Statement::prepare(db, "DELETE FROM decisions WHERE identity = ?1");
    if (!remove || !remove->bind(1, identity) || !execute_each(*remove)) return false;
  }
  for (const auto& [identity, decision] : current.decisions) {
    const auto before = baseline.decisions.find(identity);
    // Compared with the baseline and not with the file, so a row altered by another writer
    // survives if the caller did not change it.
    if (before != baseline.decisions.end() && before->second == decision) continue;
    if (!upsert) {
      // The upsert copes with a file that no longer matches the baseline: the row may have been
      // added or removed since.
      upsert = sqlite::Statement::prepare(
          db,
          "INSERT INTO decisions(identity, version, category, confidence, expires_at, source, "
          "input_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(identity) DO UPDATE SET "
          "version=excluded.version, category=excluded.category, "
          "confidence=excluded.confidence, expires_at=excluded.expires_at, "
          "source=excluded.source, input_tokens=excluded.input_tokens");
    }
    // Values beyond SQLite's signed range cannot be stored; the table's checks refuse the rest.
    if (decision.expires_at > std::numeric_limits<int64_t>::max() ||
        decision.input_tokens > std::numeric_limits<int64_t>::max()) {
      return false;
    }
    // Also catches a failed prepare from above. Any false return makes the caller abandon the
    // transaction, including rows already written.
    if (!upsert || !upsert->bind(1, identity) ||
        !upsert->bind(2, static_cast<int64_t>(decision.version)) ||
        !upsert->bind(3, category_text(decision.category)) ||
        !upsert->bind(4, decision.confidence) ||
        !upsert->bind(5, static_cast<int64_t>(decision.expires_at)) ||
        !upsert->bind(6, decision.source) ||
        !upsert->bind(7, static_cast<int64_t>(decision.input_tokens)) || !execute_each(*upsert)) {
      return false;
    }
  }
  return true;
}

bool write_corrections(sqlite::Connection& db, const Saved& current, const Saved& baseline) {
  std::optional<sqlite::Statement> remove, upsert;
  // Same scheme as write_decisions, but a row is found by both parts of the key: first is the
  // account, second the identity.
  for (const auto& [key, category] : baseline.corrections) {
    if (current.corrections.contains(key)) continue;
    if (!remove) {
      remove = sqlite::Statement::prepare(
          db, "DELETE FROM corrections WHERE account = ?1 AND identity = ?2");
    }
    if (!remove || !remove->bind(1, key.first) || !remove->bind(2, key.second) ||
        !execute_each(*remove)) {
      return false;
    }
  }
  for (const auto& [key, category] : current.corrections) {
    const auto before = baseline.corrections.find(key);
    // Category is the only value besides the key, so it alone decides whether the row is
    // rewritten.
    if (before != baseline.corrections.end() && before->second == category) continue;
    if (!upsert) {
      upsert = sqlite::Statement::prepare(
          db,
          "INSERT INTO corrections(account, identity, category) VALUES (?1, ?2, ?3) ON "
          "CONFLICT(account, identity) DO UPDATE SET category=excluded.category");
    }
    if (!upsert || !upsert->bind(1, key.first) || !upsert->bind(2, key.second) ||
        !upsert->bind(3, category_text(category)) || !execute_each(*upsert)) {
      return false;
    }
  }
  return true;
}

bool write_diagnostics(sqlite::Connection& db, const Diagnostics& d) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // Checked before the casts below, since a count above 2^63 - 1 would turn into a negative
  // number.
  if (d.utc_day > kMax || d.local_hits > kMax || d.shared_hits > kMax || d.misses > kMax ||
      d.inference_input_tokens > kMax) {
    return false;
  }
  // The table's single row has id 1. All counters are written together, so one changed counter
  // also replaces what another writer stored in the rest.
  auto upsert = sqlite::Statement::prepare(
      db,
      "INSERT INTO diagnostics(id, utc_day, local_hits, shared_hits, misses, "
      "inference_input_tokens, estimated_neurons) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6) ON "
      "CONFLICT(id) DO UPDATE SET utc_day=excluded.utc_day, local_hits=excluded.local_hits, "
      "shared_hits=excluded.shared_hits, misses=excluded.misses, "
      "inference_input_tokens=excluded.inference_input_tokens, "
      "estimated_neurons=excluded.estimated_neurons");
  return upsert && upsert->bind(1, static_cast<int64_t>(d.utc_day)) &&
         upsert->bind(2, static_cast<int64_t>(d.local_hits)) &&
         upsert->bind(3, static_cast<int64_t>(d.shared_hits)) &&
         upsert->bind(4, static_cast<int64_t>(d.misses)) &&
         upsert->bind(5, static_cast<int64_t>(d.inference_input_tokens)) &&
         upsert->bind(6, d.estimated_neurons) && upsert->step() == SQLITE_DONE;
}

}  // namespace

std::expected<Saved, std::string> read_saved(sqlite::Connection& db) {
  Saved saved;
  const bool read =
      read_rows(db,
                "SELECT identity, version, category, confidence, expires_at, source, input_tokens "
                "FROM decisions",
                [&](const sqlite::Statement& row) {
                  auto decision = decision_row(row);
                  if (!decision) return false;
                  // Copied before the decision is moved into the map, because the move would empty
                  // the identity it is keyed by.
                  std::string key = decision->identity;
                  saved.decisions.insert_or_assign(std::move(key), std::move(*decision));
                  return true;
                }) &&
      read_rows(db, "SELECT account, identity, category FROM corrections",
                [&](const sqlite::Statement& row) {
                  auto account = row.text(0);
                  auto identity = row.text(1);
                  const auto name = row.text(2);
                  const auto category = name ? read_category(*name) : std::nullopt;
                  if (!account || !identity || !category) return false;
                  saved.corrections.insert_or_assign({std::move(*account), std::move(*identity)},
                                                     *category);
                  return true;
                });
  if (!read) return Unexpected(kUnreadable);

  auto counters = sqlite::Statement::prepare(
      db,
      "SELECT utc_day, local_hits, shared_hits, misses, inference_input_tokens, "
      "estimated_neurons FROM diagnostics WHERE id=1");
  if (!counters) return Unexpected(kUnreadable);
  const int rc = counters->step();
  // No row is not an error: in a fresh database the counters keep their zero defaults.
  if (rc == SQLITE_ROW) {
    const auto utc_day = counters->unsigned_integer(0);
    const auto local_hits = counters->unsigned_integer(1);
    const auto shared_hits = counters->unsigned_integer(2);
    const auto misses = counters->unsigned_integer(3);
    const auto tokens = counters->unsigned_integer(4);
    const auto neurons = counters->real(5);
    if (!utc_day || !local_hits || !shared_hits || !misses || !tokens || !neurons) {
      return Unexpected(kUnreadable);
    }
    saved.diagnostics = {*utc_day, *local_hits, *shared_hits, *misses, *tokens, *neurons};
  } else if (rc != SQLITE_DONE) {
    return Unexpected(kUnreadable);
  }

  // The limit applies to each table by itself, so 512 decisions with 512 corrections pass.
  // read_rows stops at 513, which is enough to exceed it.
  if (saved.decisions.size() > kSavedCapacity || saved.corrections.size() > kSavedCapacity) {
    return Unexpected("Classification database exceeds capacity; original retained.");
  }
  const double neurons = saved.diagnostics.estimated_neurons;
  // Infinity and NaN are refused; negative zero passes, as it is not less than 0.0.
  if (!std::isfinite(neurons) || neurons < 0.0) return Unexpected(kInvalid);
  for (const auto& [identity, decision] : saved.decisions) {
    // Every rule but freshness: judged one second before the decision's own expiry.
    const uint64_t now = decision.expires_at == 0 ? 0 : decision.expires_at - 1;
    // An expiry of 1,800,000,000 is judged at 1,799,999,999, so an old snapshot still loads
    // whatever the clock says. An expiry of 0 keeps now at 0, where subtracting would wrap to the
    // largest value.
    if (!decision.valid(identity, now)) return Unexpected(kInvalid);
  }
  for (const auto& [key, category] : saved.corrections) {
    // Empty key parts are refused here, and a correction may name only these two categories.
    if (key.first.empty() || key.second.empty() ||
        (category != Category::Game && category != Category::Other)) {
      return Unexpected(kInvalid);
    }
  }
  return saved;
}

std::expected<Saved, std::string> load_saved_inner(const std::filesystem::path& path) {
  auto db = recognition_store::open_observed(path);
  if (!db) return Unexpected(db.error());
  // Keeps the three SELECTs on one state of the file, even with another writer about.
  auto transaction = recognition_store::transaction(*db);
  if (!transaction) return Unexpected(transaction.error());
  auto saved = read_saved(*db);
  if (!saved) return saved;
  if (!transaction->commit()) return Unexpected("Classification snapshot could not be loaded.");
  return saved;
}

std::expected<Saved, std::string> persist_saved_inner(const std::filesystem::path& path,
                                                      const Saved& current, const Saved& baseline) {
  auto db = recognition_store::open_observed(path);
  if (!db) return Unexpected(db.error());
  auto transaction = recognition_store::transaction(*db);
  if (!transaction) return Unexpected(transaction.error());
  // The stored state must be readable and valid before anything is changed.
  if (auto stored = read_saved(*db); !stored) return Unexpected(stored.error());
  if (!write_decisions(*db, current, baseline)) {
    return Unexpected("Classification decisions could not be saved.");
  }
  if (!write_corrections(*db, current, baseline)) {
    return Unexpected("Classification correction could not be saved.");
  }
  // Equal counters are left alone, so values stored by another writer stay in place.
  if (current.diagnostics != baseline.diagnostics && !write_diagnostics(*db, current.diagnostics)) {
    return Unexpected("Classification diagnostics could not be saved.");
  }
  // Read back inside the transaction: a result over capacity or invalid is never committed.
  auto saved = read_saved(*db);
  if (!saved) return saved;
  // The snapshot returned is the one read back, so it can hold rows or counters that are absent
  // from current.
  if (!transaction->commit()) return Unexpected("Classification cache could not be committed.");
  return saved;
}

}  // namespace corvane::classification
