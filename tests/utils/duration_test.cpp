/*
 * Checks FmtDuration against a table of durations in both its short form (1h 2m 3s) and its long
 * form (1 hour 1 minute), with singular and plural units and a negative value.
 */
#include "utils/duration.h"

#include <gtest/gtest.h>

namespace pulsevane::utils {
namespace {

using namespace std::chrono_literals;

TEST(FmtDurationTest, Table) {
  struct Case {
    Duration d;
    bool long_form;
    const char* want;
  };
  // Fractions of a second are dropped, not rounded: 1900 ms gives 1s. Zero-valued units are left
  // out, so 172860 s gives 2d 1m.
  const Case cases[] = {
      {0s, false, "0s"},
      {0s, true, "0 seconds"},
      {59s, true, "59 seconds"},
      {1s, true, "1 second"},
      {1h, true, "1 hour"},
      {2h, true, "2 hours"},
      {25h, false, "1d 1h"},
      {48h, true, "2 days"},
      {90061s, true, "1 day 1 hour 1 minute 1 second"},
      {3723s, false, "1h 2m 3s"},
      {172860s, false, "2d 1m"},
      {1900ms, false, "1s"},
      {500ms, true, "0 seconds"},
      {61min, true, "1 hour 1 minute"},
      {3s + 999ms, true, "3 seconds"},
      {-90s, false, "-1m 30s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FmtDuration(c.d, c.long_form), c.want) << c.d.count() << "ns long=" << c.long_form;
  }
}

}  // namespace
}  // namespace pulsevane::utils
