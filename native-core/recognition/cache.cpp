/*
 * Loads the saved recognition state on first need; a filled baseline marks it as loaded, so a
 * failed load is tried again on the next call.
 */
#include "native-core/recognition/cache.hpp"

namespace corvane::classification {

Cache::Cache(std::filesystem::path db_path, recognition_pauses::Pauses pauses)
    : db_path(std::move(db_path)), pauses(std::move(pauses)) {}

std::expected<void, std::string> Cache::ensure_loaded() {
  if (baseline) return {};
  operations::Observation observation(operations::Operation::RecognitionLoad);
  auto loaded = load_saved_inner(db_path);
  if (!loaded) {
    observation.finish(operations::Outcome::Failure);
    storage_error = loaded.error();
    notice = loaded.error();
    return std::unexpected(loaded.error());
  }
  observation.finish(operations::Outcome::Success);
  // Copied before the move below, which empties the loaded value.
  saved = *loaded;
  baseline = std::move(*loaded);
  // Clears only a notice that repeats the load error, so the comparison must precede the reset of
  // storage_error.
  if (notice && notice == storage_error) notice.reset();
  storage_error.reset();
  return {};
}

}  // namespace corvane::classification
