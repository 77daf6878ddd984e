/*
 * Checks parsed times against known Unix seconds, and the strict comparison in future_expiry.
 */
#include "native-core/auth/rfc3339.hpp"

#include <gtest/gtest.h>

namespace corvane::auth {
namespace {

TEST(Rfc3339, TimesAndExpiry) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Against the 'Z' row, +02:00 is 7200 seconds less and -00:30 is 1800 more.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:30:45.123Z", 1709209845},
      {"2024-02-29t12:30:45+02:00", 1709202645},
      {"2024-02-29T12:30:45-00:30", 1709211645},
      {"2023-02-29T12:30:45Z", std::nullopt},
      {"2024-02-29 12:30:45Z", std::nullopt},
      {"2024-02-29T12:30:45", std::nullopt},
      {"2024-02-29T12:30:45.Z", std::nullopt},
      {"2024-02-29T24:00:00Z", std::nullopt},
      {"2024-02-29T12:30:45Z ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.seconds) << c.text;
  EXPECT_TRUE(future_expiry("2024-02-29T12:30:45Z", 1709209844));
  // The fraction is dropped, so this time equals now and is not later.
  EXPECT_FALSE(future_expiry("2024-02-29T12:30:45.999Z", 1709209845));
}

}  // namespace
}  // namespace corvane::auth
