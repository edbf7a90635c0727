// The structured-concurrency primitives on a multi-threaded io_context with
// strands: the task group, the context-to-cancellation adaptor and the
// abandonable worker.

#include "comm/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "comm/cancellation.h"
#include "comm/offload.h"

namespace asio = boost::asio;

namespace pulsevane::comm {
namespace {

using namespace std::chrono_literals;

// An io_context run by four threads for the whole test.
class Loop {
 public:
  Loop() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Loop() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& Ioc() { return ioc_; }
  auto Strand() { return asio::make_strand(ioc_); }

  // Runs `aw` on a fresh strand and waits for it (at most 10 s).
  template <class T>
  std::optional<T> Run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(Strand(), std::move(aw), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
};

asio::awaitable<void> WaitForever(Context ctx, std::atomic<int>& ended) {
  co_await AwaitDone(ctx);
  ++ended;
}

asio::awaitable<void> Throws() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(TaskGroupTest, JoinWaitsForEveryTaskAndCountsFailures) {
  Loop loop;
  TaskGroup group("test");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  constexpr int kTasks = 50;
  for (int i = 0; i < kTasks; ++i) group.Spawn(loop.Strand(), WaitForever(ctx, ended));
  group.Spawn(loop.Strand(), Throws());
  auto joiner = [&]() -> asio::awaitable<int> {
    co_await group.Join();
    co_return ended.load();
  };
  auto joined = asio::co_spawn(loop.Strand(), joiner(), asio::use_future);
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);  // the tasks still wait
  EXPECT_FALSE(group.WaitFor(0ms));
  cancel();
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(joined.get(), kTasks);  // nothing ran past the join
  EXPECT_TRUE(group.WaitFor(0ms));
  EXPECT_EQ(group.Failures(), 1u);  // the exception was taken, not dropped
}

// Cancellation from other threads racing operations that complete on their
// own: each wait ends exactly once, promptly, and nothing is touched after
// its owner has gone.
TEST(ContextCancellationTest, EndsTheBoundOperationFromAnyThread) {
  Loop loop;
  constexpr int kRounds = 200;
  std::atomic<int> cancelled{0}, expired{0};
  for (int i = 0; i < kRounds; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto wait = [](Context c, std::chrono::microseconds d) -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      ContextCancellation cc(c, ex);
      asio::steady_timer timer(ex, d);
      auto [ec] = co_await timer.async_wait(cc(asio::as_tuple(asio::use_awaitable)));
      co_return ec == asio::error::operation_aborted;
    };
    auto f = asio::co_spawn(loop.Strand(), wait(ctx, std::chrono::microseconds(i % 7 * 50)), asio::use_future);
    std::thread([c = cancel] { c(); }).join();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    (f.get() ? cancelled : expired)++;
  }
  EXPECT_EQ(cancelled + expired, kRounds);
  EXPECT_GT(cancelled, 0);

  // A deadline ends a wait that has no end of its own.
  auto [limited, release] = WithTimeout(Context::Background(), 50ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto slept = loop.Run(SleepFor(limited, 1h));
  ASSERT_TRUE(slept);
  EXPECT_FALSE(*slept);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  release();
  // A context that has already ended is not waited on at all.
  EXPECT_EQ(loop.Run(SleepFor(limited, 1h)), false);
}

TEST(OffloadTest, AHangingCallDelaysNoOtherAndALateResultIsDropped) {
  Loop loop;
  auto release_hung = std::make_shared<std::latch>(1);
  auto hung_done = std::make_shared<std::atomic<bool>>(false);
  auto hung_started = std::make_shared<std::atomic<bool>>(false);
  // A call that does not return until the test lets it, abandoned by its
  // caller once a worker has taken it (a job not yet taken when its caller
  // gives up is never run, which a busy machine may cause with a plain time
  // limit).
  auto [limited, cancel_limited] = WithCancel(Context::Background());
  auto hang = [release_hung, hung_done, hung_started] {
    hung_started->store(true);
    release_hung->wait();
    hung_done->store(true);
    return 1;
  };
  std::thread abandon([&, cancel = cancel_limited] {
    for (int i = 0; i < 1000 && !hung_started->load(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto hung_caller = [&]() -> asio::awaitable<std::optional<int>> { co_return co_await Offload(limited, hang); };
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = loop.Run(hung_caller());
  abandon.join();
  ASSERT_TRUE(hung);
  EXPECT_FALSE(*hung);  // ended by its caller, not by the call
  EXPECT_TRUE(hung_started->load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);

  // Meanwhile other calls go through at once.
  for (int i = 0; i < 20; ++i) {
    auto quick = [i] { return i * 2; };
    auto caller = [&]() -> asio::awaitable<std::optional<int>> {
      co_return co_await Offload(Context::Background(), quick);
    };
    auto got = loop.Run(caller());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, i * 2);
  }
  EXPECT_LE(OffloadThreads(), kMaxOffloadThreads);

  // A caller whose context has already ended hands nothing over: the work
  // never runs (it may touch what the caller is about to destroy).
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto mark = [ran] {
    ran->store(true);
    return 1;
  };
  auto [ended, end] = WithCancel(Context::Background());
  end();
  auto late_caller = [&]() -> asio::awaitable<std::optional<int>> { co_return co_await Offload(ended, mark); };
  auto none = loop.Run(late_caller());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran->load());

  // The work's exception reaches its caller.
  auto throws = []() -> int { throw std::runtime_error("bad call"); };
  auto throwing_caller = [&]() -> asio::awaitable<std::string> {
    try {
      co_await Offload(Context::Background(), throws);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(loop.Run(throwing_caller()), "bad call");

  // The abandoned call finishes later; its result goes nowhere.
  release_hung->count_down();
  EXPECT_TRUE([&] {
    for (int i = 0; i < 500 && !hung_done->load(); ++i) std::this_thread::sleep_for(10ms);
    return hung_done->load();
  }());
  cancel_limited();
}

// As many calls as the worker has threads, all hung: every thread is held,
// yet a further caller still ends at its own limit (its job, never taken,
// never runs), and the callers' owner ends them and goes while the calls
// still hang. Nothing of the owner is touched when they return at last.
TEST(OffloadTest, SixteenHungCallsHoldTheWorkerButNoCallerOrOwner) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    int left = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto hang = [gate] {
    std::unique_lock lock(gate->mu);
    ++gate->entered;
    gate->cv.notify_all();
    // Bounded, so that a broken test cannot keep the process forever.
    gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
    ++gate->left;
    gate->cv.notify_all();
    return 1;
  };
  auto count = [&](int Gate::*field) {
    std::lock_guard lock(gate->mu);
    return (*gate).*field;
  };
  auto wait_for = [&](int Gate::*field, int n) {
    std::unique_lock lock(gate->mu);
    return gate->cv.wait_for(lock, 20s, [&] { return (*gate).*field >= n; });
  };

  std::atomic<int> gave_up{0};
  std::chrono::steady_clock::duration owner_took{};
  {
    Loop loop;
    TaskGroup callers("hung callers");
    auto [run, end_run] = WithCancel(Context::Background());
    auto caller = [&]() -> asio::awaitable<void> {
      if (!co_await Offload(run, hang)) ++gave_up;
    };
    for (std::size_t i = 0; i < kMaxOffloadThreads; ++i) callers.Spawn(loop.Strand(), caller());
    ASSERT_TRUE(wait_for(&Gate::entered, static_cast<int>(kMaxOffloadThreads)));
    EXPECT_EQ(OffloadThreads(), kMaxOffloadThreads);

    // No thread is free: the next call waits in the queue until its caller's
    // limit, and is dropped there.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto mark = [ran] {
      ran->store(true);
      return 1;
    };
    auto [limited, release] = WithTimeout(Context::Background(), 200ms);
    auto late_caller = [&]() -> asio::awaitable<std::optional<int>> { co_return co_await Offload(limited, mark); };
    auto late = loop.Run(late_caller());
    ASSERT_TRUE(late) << "the caller must end at its limit";
    EXPECT_FALSE(*late);
    EXPECT_EQ(OffloadThreads(), kMaxOffloadThreads);

    // The owner ends its callers and goes (its loop with it) while the calls
    // still hang.
    const auto t0 = std::chrono::steady_clock::now();
    end_run();
    EXPECT_TRUE(callers.WaitFor(10s));
    owner_took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(count(&Gate::left), 0);
    EXPECT_EQ(gave_up, static_cast<int>(kMaxOffloadThreads));

    // Released, the hung calls return into nothing; the dropped job is
    // skipped by the thread that finally takes it.
    {
      std::lock_guard lock(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    EXPECT_TRUE(wait_for(&Gate::left, static_cast<int>(kMaxOffloadThreads)));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran->load());
  }
  EXPECT_LT(owner_took, 10s);
}

}  // namespace
}  // namespace pulsevane::comm
