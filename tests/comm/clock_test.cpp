// The system clock's waits, and the manual clock that tests move
// (support/manual_clock.h): what fires when, in which order, and what a
// wait answers.

#include "comm/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace pulsevane::comm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ManualClock;

// One thread runs the coroutines, so that they resume in the order their
// timers fired.
class ClockTest : public ::testing::Test {
 protected:
  ~ClockTest() override {
    work_.reset();
    thread_.join();
  }
  template <class T>
  std::future<T> Spawn(asio::awaitable<T> a) {
    return asio::co_spawn(ioc_, std::move(a), asio::use_future);
  }
  // Sleeps d on the clock, then notes `name`.
  asio::awaitable<bool> Sleeper(std::string name, std::chrono::nanoseconds d, Context ctx = Context::Background()) {
    const bool slept = co_await clock_->SleepFor(ctx, d);
    std::lock_guard lock(mu_);
    woke_.push_back(name);
    co_return slept;
  }
  std::vector<std::string> Woke() {
    std::lock_guard lock(mu_);
    return woke_;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread thread_{[this] { ioc_.run(); }};
  std::mutex mu_;
  std::vector<std::string> woke_;
};

TEST_F(ClockTest, AdvanceFiresTheDueTimersInOrderAndNoOthers) {
  auto a = Spawn(Sleeper("a", 30s));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  auto b = Spawn(Sleeper("b", 10s));
  ASSERT_TRUE(clock_->WaitForTimers(2));
  auto c = Spawn(Sleeper("c", 10s));  // due with b, set after it
  ASSERT_TRUE(clock_->WaitForTimers(3));
  auto d = Spawn(Sleeper("d", 5s));
  ASSERT_TRUE(clock_->WaitForTimers(4));

  clock_->Advance(10s);  // d, b and c are due: at or before the new time
  EXPECT_TRUE(d.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  EXPECT_EQ(Woke(), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(clock_->NextIn(), 20s);
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(clock_->AdvanceToNext());
  EXPECT_TRUE(a.get());
  EXPECT_EQ(Woke().back(), "a");
  EXPECT_EQ(clock_->NextIn(), std::nullopt);
}

TEST_F(ClockTest, SleepEndsWithItsContextAndLeavesNoTimer) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto slept = Spawn(Sleeper("x", 1h, ctx));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  cancel();
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(clock_->NextIn(), std::nullopt);
  // A context that has ended sleeps not at all.
  EXPECT_FALSE(Spawn(Sleeper("y", 1h, ctx)).get());
  EXPECT_FALSE(clock_->WaitForTimers(1, 0s));
}

// true for a ring before the deadline, false when the deadline came first;
// a deadline already past answers at once.
TEST_F(ClockTest, WaitUntilTellsARingFromTheDeadline) {
  auto strand = asio::make_strand(ioc_);
  auto bell = std::make_shared<Doorbell>(strand);
  auto wait = [&](std::chrono::nanoseconds in) {
    return asio::co_spawn(strand, clock_->WaitUntil(*bell, clock_->Now() + in), asio::use_future);
  };

  auto rung = wait(1h);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  bell->Ring();
  EXPECT_TRUE(rung.get());
  EXPECT_EQ(clock_->NextIn(), std::nullopt);

  auto timed_out = wait(5s);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(5s);
  EXPECT_FALSE(timed_out.get());

  EXPECT_FALSE(wait(0s).get());
}

TEST_F(ClockTest, TimersSetWhileAdvancingAsSetFireAtOnce) {
  const auto start = clock_->Now();
  auto pending = Spawn(Sleeper("before", 1h));
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->AdvanceAsTimersAreSet();
  EXPECT_TRUE(Spawn(Sleeper("after", 3s)).get());
  EXPECT_EQ(clock_->Now() - start, 3s);
  // One already set stays set.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock_->Advance(1h);
  EXPECT_TRUE(pending.get());
}

TEST(ManualClockStampTest, StampsFollowTheClockAndTheWallStepsAlone) {
  ManualClock clock;
  const utils::Stamp s0 = clock.StampNow();
  clock.Advance(5s);
  const utils::Stamp s1 = clock.StampNow();
  EXPECT_EQ(s1.boot - s0.boot, 5s);
  EXPECT_EQ(s1.wall - s0.wall, 5s);
  clock.StepWall(-2h);
  const utils::Stamp s2 = clock.StampNow();
  EXPECT_EQ(s2.boot, s1.boot);
  EXPECT_EQ(s2.wall - s1.wall, -2h);
}

TEST_F(ClockTest, SystemClockWaitsOnTheSystemsTime) {
  const auto clock = SystemClock();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(clock->Now(), before);
  EXPECT_TRUE(Spawn(clock->SleepFor(Context::Background(), 1ms)).get());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1ms);
  auto strand = asio::make_strand(ioc_);
  Doorbell bell(strand);
  EXPECT_FALSE(asio::co_spawn(strand, clock->WaitUntil(bell, clock->Now()), asio::use_future).get());
  bell.Ring();
  EXPECT_TRUE(asio::co_spawn(strand, clock->WaitUntil(bell, clock->Now() + 1h), asio::use_future).get());
}

}  // namespace
}  // namespace pulsevane::comm
