#include "native-ui/screens/stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native-ui/resources/resources.hpp"

namespace corvane::stage {
namespace {

TEST(StageFormat, ShortDates) {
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

TEST(StageFormat, DurationsInEachLanguage) {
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

TEST(StageFormat, GroupsDigitsWithNarrowNoBreakSpaces) {
  const std::string g = "\u202f";
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1" + g + "000");
  EXPECT_EQ(grouped(1234567), "1" + g + "234" + g + "567");
  EXPECT_EQ(grouped(std::numeric_limits<std::uint64_t>::max()),
            "18" + g + "446" + g + "744" + g + "073" + g + "709" + g + "551" + g + "615");
}

TEST(StageFormat, StandingsMinutesAreWholeAndNeverUndefined) {
  EXPECT_EQ(whole_minutes(1234.5), 1235u);
  EXPECT_EQ(whole_minutes(1234.49), 1234u);
  EXPECT_EQ(whole_minutes(-3), 0u);
  EXPECT_EQ(whole_minutes(std::nan("")), 0u);
  EXPECT_EQ(whole_minutes(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(whole_minutes(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(StageFormat, ClockSizes) {
  EXPECT_FLOAT_EQ(clock_font_size(1400, 900), 162);
  EXPECT_FLOAT_EQ(std::round(clock_font_size(1400, 900) * 0.98f), 159);
  EXPECT_FLOAT_EQ(clock_font_size(2000, 1400), 208);
  EXPECT_FLOAT_EQ(clock_font_size(420, 500), 112);
  EXPECT_FLOAT_EQ(clock_digit_width(1440, 900), 70);
  EXPECT_FLOAT_EQ(clock_digit_width(1040, 700), 53);
  EXPECT_FLOAT_EQ(clock_digit_width(100, 100), 48);
  EXPECT_FLOAT_EQ(clock_digit_width(5000, 5000), 89);
}

TEST(StageFormat, EntranceWaitsItsTurnThenSettles) {
  // Index 2 runs 400 ms: invisible for the first 100 ms, settled at the end.
  EXPECT_EQ(enter_duration_ms(2), 400);
  EXPECT_FLOAT_EQ(enter_frame(2, 0.2f).opacity, 0);
  EXPECT_FLOAT_EQ(enter_frame(2, 0.25f).opacity, 0);
  EXPECT_FLOAT_EQ(enter_frame(2, 0.25f).offset, 10);
  EXPECT_GT(enter_frame(2, 0.5f).opacity, 0);
  EXPECT_FLOAT_EQ(enter_frame(2, 1).opacity, 1);
  EXPECT_FLOAT_EQ(enter_frame(2, 1).offset, 0);
  EXPECT_FLOAT_EQ(enter_frame(0, 0.5f).opacity, 1 - std::pow(0.5f, 4.0f));
}

}  // namespace
}  // namespace corvane::stage
