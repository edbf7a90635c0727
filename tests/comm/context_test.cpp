/*
 * Checks how Contexts end and what they report. Contexts made with WithCancel or WithTimeout form
 * a tree under a parent. Ending one ends all its descendants but not its parent or siblings, and
 * the first reason recorded is kept. OnDone callbacks run once; one registered after the end runs
 * at once. Resetting or destroying its Registration unregisters a callback and waits for it if it
 * is running. WaitGroup's Wait returns once Done has balanced Add.
 */
#include "comm/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "comm/wait_group.h"

namespace pulsevane::comm {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  // WaitFor gives up after the timeout and answers false, because nothing ends this context.
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(ContextTest, CancelEndsItAndItsChildrenOnly) {
  // parent has two children: child, which has a timed grandchild, and sibling.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The grandchild's deadline is an hour away, so the child's cancel ends it first, and the reason
  // is cancellation.
  EXPECT_TRUE(grandchild.Err()->Is(kErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  cancel_parent();  // a second call does nothing
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err()->message(), "context canceled");
  EXPECT_TRUE(sibling.WaitFor(0ms));
}

TEST(ContextTest, DeadlinePassesAndChildrenInheritTheReason) {
  auto [distant, cancel_distant] = WithTimeout(Context::Background(), 1h);
  EXPECT_FALSE(distant.Done());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  // Blocks until the 30 ms deadline passes.
  ctx.Wait();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
  EXPECT_TRUE(child.WaitFor(1s));
  EXPECT_TRUE(child.Err()->Is(kErrDeadlineExceeded));
  cancel();  // after the deadline: the reason stays
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));

  auto [expired, c2] = WithTimeout(Context::Background(), 0ms);
  // A 0 ms timeout has already passed when the context is made.
  EXPECT_TRUE(expired.Done());
  // A child of an ended context is born ended.
  auto [late, c3] = WithCancel(expired);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, OnDoneCallbacks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int a = 0, b = 0;
  auto reg_a = ctx.OnDone([&] { ++a; });
  auto reg_b = ctx.OnDone([&] { ++b; });
  reg_b.Reset();  // unregistered: never runs
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  auto reg_late = ctx.OnDone([&] { ++late; });  // runs at once
  EXPECT_EQ(late, 1);
}

// Fifty rounds give the four concurrent cancels many chances to race. Eight callbacks must add up
// to exactly eight calls, one each.
TEST(ContextTest, RacingCancelsRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::vector<Registration> regs;
    for (int i = 0; i < 8; ++i) regs.push_back(ctx.OnDone([&] { calls++; }));
    std::vector<std::thread> threads;
    // Each thread calls its own copy of the same cancel function.
    for (int i = 0; i < 4; ++i) threads.emplace_back([c = cancel] { c(); });
    // Children created while the parent is being cancelled end too.
    auto [child, cc] = WithCancel(ctx);
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 8);
    EXPECT_TRUE(child.Done());
  }
}

TEST(ContextTest, UnregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Registration>(ctx.OnDone([&] {
    entered = true;
    // The sleep keeps the callback running while the main thread resets the registration.
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  // Adding before any thread starts keeps Wait from seeing zero early.
  wg.Add(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace pulsevane::comm
