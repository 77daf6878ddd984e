#pragma once
// Included by tests that build strings with `+` in tables: g++ 12 reports false -Warray-bounds,
// -Wstringop-overread and -Wstringop-overflow warnings inside std::string's concatenation (its
// short-string buffer) once the operator is inlined there. The strings are sound; no other
// compiler is affected.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
