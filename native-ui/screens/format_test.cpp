/*
 * Checks the formatting functions against tables of inputs and exact expected texts, mostly at the
 * edges where a result changes form. The duration cases go through the real translations, so
 * rewording the unit texts in a dictionary can fail them too. The other tests depend on no
 * dictionary.
 */
#include "native-ui/screens/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native-ui/resources/resources.hpp"

namespace corvane::format {
namespace {

// Covers both orders and the texts without exactly two dashes, which must come back unchanged.
// "2026-03-" has two, so it is split and its empty day leaves "03/".
TEST(Format, ShortDates) {
  struct Case {
    const char* in;
    bool day_first;
    const char* out;
  } cases[] = {{"2026-03-07", false, "03/07"},
               {"2026-03-07", true, "07/03"},
               {"2026-03", false, "2026-03"},
               {"2026-03-07-1", false, "2026-03-07-1"},
               {"2026-03-", false, "03/"},
               {"a-b-c", true, "c/b"},
               {"", false, ""}};
  for (const auto& c : cases) EXPECT_EQ(short_date(c.in, c.day_first), c.out) << c.in;
}

// 59, 60 and 61 minutes cross between the three text forms; 0 still shows minutes, and 1440 stays
// in hours as "24 h".
TEST(Format, DurationsInEachLanguage) {
  struct Case {
    std::uint32_t minutes;
    model::Language language;
    const char* out;
  } cases[] = {{0, resources::kEnglish, "0 min"},
               {59, resources::kEnglish, "59 min"},
               {60, resources::kEnglish, "1 h"},
               {61, resources::kEnglish, "1 h 1 min"},
               {90, resources::kEnglish, "1 h 30 min"},
               {1440, resources::kEnglish, "24 h"},
               {90, resources::kPortuguese, "1 h 30 min"},
               {90, resources::kVietnamese, "1 gi\u1edd 30 ph\u00fat"},
               {45, resources::kVietnamese, "45 ph\u00fat"}};
  for (const auto& c : cases) EXPECT_EQ(duration_label(c.minutes, c.language), c.out) << c.minutes;
}

// 999 and 1000 lie on either side of the first separator. The largest value has 20 digits, so its
// first group has two.
TEST(Format, GroupsDigitsWithNarrowNoBreakSpaces) {
  const std::string g = "\u202f";
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1" + g + "000");
  EXPECT_EQ(grouped(1234567), "1" + g + "234" + g + "567");
  EXPECT_EQ(grouped(std::numeric_limits<std::uint64_t>::max()),
            "18" + g + "446" + g + "744" + g + "073" + g + "709" + g + "551" + g + "615");
}

TEST(Format, StandingsMinutesAreWholeAndNeverUndefined) {
  EXPECT_EQ(whole_minutes(1234.5), 1235u);
  EXPECT_EQ(whole_minutes(1234.49), 1234u);
  EXPECT_EQ(whole_minutes(-3), 0u);
  EXPECT_EQ(whole_minutes(std::nan("")), 0u);
  // Too large for 64 bits, so the result saturates, as it does for infinity.
  EXPECT_EQ(whole_minutes(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(whole_minutes(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace corvane::format
