/*
 * Checks that RingList hands out its values in order and wraps back to the first. Rebuilding it
 * from a new slice restarts at the first value. An empty or default ring returns an empty string,
 * even after Next.
 */
#include "utils/ring_list.h"

#include <gtest/gtest.h>

namespace pulsevane::utils {
namespace {

TEST(RingListTest, CyclesAndRestartsWhenRebuilt) {
  RingList r = RingList::FromSlice({"a", "b", "c"});
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(r.Value());
    r.Next();
  }
  // The fourth value wraps back to "a".
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "a"}));

  r = RingList::FromSlice({"x", "y"});
  EXPECT_EQ(r.Value(), "x");
}

TEST(RingListTest, EmptyRingIsSafe) {
  RingList r = RingList::FromSlice({});
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Value(), "");
  r.Next();
  EXPECT_EQ(r.Value(), "");
  RingList d;
  EXPECT_EQ(d.Value(), "");
}

}  // namespace
}  // namespace pulsevane::utils
