#pragma once

namespace corvane::test {

// How many times longer a whole companion built for ThreadSanitizer takes over a step than a
// plain build does (it is several times slower, and 175 MB to load). Tests that bound a real
// companion's steps in wall-clock time multiply their bounds by it.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizedSlowdown = 4;
#else
inline constexpr int kSanitizedSlowdown = 1;
#endif

}  // namespace corvane::test
