// Internal: libsodium must be initialised once before use.
#pragma once

namespace corvane::common::detail {

// True once libsodium is initialised (the first call does it); false if it cannot be.
bool sodium_ready();

}  // namespace corvane::common::detail
