#include "platform/common/detail/sodium.hpp"

#include <sodium.h>

namespace corvane::common::detail {

bool sodium_ready() {
  // sodium_init is itself thread-safe and idempotent; 1 means "already initialised".
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace corvane::common::detail
