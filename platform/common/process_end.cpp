/*
 * Holds one process-wide atomic flag that begin sets and nothing here clears again.
 */
#include "platform/common/process_end.hpp"

#include <atomic>

namespace corvane::common::process_end {

namespace {
std::atomic<bool> g_begun{false};
}  // namespace

void begin() noexcept {
  g_begun.store(true);
}

bool begun() noexcept {
  return g_begun.load();
}

}  // namespace corvane::common::process_end
