/*
 * Checks two rules of the worker through free functions, without building a Worker: which names a
 * presentation lookup asks for, and when a stage load is admitted or counts as obsolete.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "native-app/host/stage_loading.hpp"
#include "native-app/host/worker.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

TEST(PresentationLookups, NamesNeverCachedCannotStarveTheOthers) {
  std::vector<std::string> wanted;
  for (int i = 0; i < 70; ++i)
    wanted.push_back("app" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  PresentationCache cache;
  std::set<std::string, std::less<>> uncached;

  const auto first = presentation_lookups(wanted, cache, uncached);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front(), "app00");
  EXPECT_EQ(first.back(), "app63");
  // None of them had a presentation worth caching; the six never asked go first next time.
  uncached.insert(first.begin(), first.end());
  const auto second = presentation_lookups(wanted, cache, uncached);
  ASSERT_EQ(second.size(), 64u);
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 6),
            std::vector<std::string>(wanted.begin() + 64, wanted.end()));
  // app64 to app69 take places 0 to 5; the names already asked follow in wanted order, so app00 is
  // seventh.
  EXPECT_EQ(second[6], "app00");

  // An entry without its second value still counts as cached, so app64 drops out and app65 leads
  // the names never asked.
  cache["app64"] = CachedPresentation{"Title", std::nullopt};
  EXPECT_EQ(presentation_lookups(wanted, cache, uncached).front(), "app65");
}

TEST(StageAdmission, ThrottlesPerAccountAndForgetsOldAdmissions) {
  std::map<Identity, common::MonoInstant> admissions;
  const common::MonoInstant t0{};
  const Identity ana{"u-1", "p-1"};
  const Identity ben{"u-2", std::nullopt};
  struct Step {
    Identity key;
    runtime::Duration at;
    runtime::Duration interval;
    bool admitted;
  };
  // The interval counts from the same account's last admission, and its exact end admits: 30 - 0 =
  // 30 passes and 35 - 30 = 5 passes, but 300 - 35 = 265 is short of 300.
  const std::vector<Step> steps = {
      {ana, 0s, 30s, true},    {ana, 29s, 30s, false}, {ben, 29s, 30s, true},
      {ana, 30s, 30s, true},   {ana, 35s, 5s, true},   {ana, 300s, 300s, false},
      {ana, 335s, 300s, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(admit_stage_load(admissions, step.key, t0 + step.at, step.interval), step.admitted);
  }
  EXPECT_FALSE(admissions.contains(ben));  // admitted at 29 s, forgotten at 335 s
  EXPECT_TRUE(stage_load_obsolete(ana, 1, std::nullopt));
  // The number compared is the generation, 1, not the sequence, 4; another generation or another
  // account makes the load obsolete.
  EXPECT_FALSE(stage_load_obsolete(ana, 1, StageInFlight{ana, 4, 1}));
  EXPECT_TRUE(stage_load_obsolete(ana, 2, StageInFlight{ana, 4, 1}));
  EXPECT_TRUE(stage_load_obsolete(ben, 1, StageInFlight{ana, 4, 1}));
}

}  // namespace
}  // namespace corvane::host
