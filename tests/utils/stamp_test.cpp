#include "utils/stamp.h"

#include <gtest/gtest.h>

namespace pulsevane::utils {
namespace {

using namespace std::chrono_literals;

Stamp At(std::int64_t wall_seconds, std::chrono::nanoseconds boot) { return Stamp{FromUnix(wall_seconds), boot}; }

TEST(StampTest, EndsComeFromTheStartAndTheBootClock) {
  const Stamp start = At(1000, 50s);
  EXPECT_EQ(WallAt(start, 60s), FromUnix(1010));
  EXPECT_EQ(WallAt(start, 40s), FromUnix(1000));  // never before the start
  // A moment told in wall time, on the boot clock: as long ago on both.
  const Stamp now = At(2000, 500s);
  EXPECT_EQ(BootAt(now, FromUnix(1990)), 490s);
  EXPECT_EQ(BootAt(now, FromUnix(2010)), 500s);  // a moment ahead is now
  EXPECT_EQ(BootAt(now, FromUnix(1000)), 0s);    // at most back to the boot clock's zero
}

TEST(StampTest, StepsAreToldOnceAndDriftIsNot) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds wall_moved;  // between two readings 1000 s apart
    bool step;
  };
  const Case cases[] = {
      {"in step", 1000s, false},
      {"slewed a little", 1000s + 1500ms, false},
      {"set back 2 h", 1000s - 2h, true},
      {"set forward a day", 1000s + 24h, true},
      {"set back 3 s", 1000s - 3s - 10ms, true},
  };
  for (const Case& c : cases) {
    ClockStepWatch watch;
    const Stamp first = At(10000, 100s);
    EXPECT_FALSE(watch.Observe(first)) << c.name;
    const Stamp second{first.wall + std::chrono::duration_cast<Clock::duration>(c.wall_moved), 1100s};
    auto step = watch.Observe(second);
    ASSERT_EQ(step.has_value(), c.step) << c.name;
    if (step) {
      EXPECT_EQ(step->expected, first.wall + 1000s) << c.name;
      EXPECT_EQ(step->By(), c.wall_moved - 1000s) << c.name;
    }
    // Told once: the next reading in step with the last is not a step.
    EXPECT_FALSE(watch.Observe(Stamp{second.wall + 5s, 1105s})) << c.name;
  }
}

}  // namespace
}  // namespace pulsevane::utils
