#pragma once

namespace pulsevane::testing {

// Whether this test binary runs inside its own private network namespace
// (see netns_main.cpp). Tests that need one skip themselves otherwise:
//   if (!InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace (root)";
bool InPrivateNetns();

}  // namespace pulsevane::testing
