// The pool for blocking work: no thread while idle, threads started on
// demand up to the limit, idle threads ended, and Join that runs everything
// given first. Used through Asio as the program uses it.

#include "comm/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "comm/blocking.h"
#include "support/process.h"

namespace asio = boost::asio;

namespace pulsevane::comm {
namespace {

using namespace std::chrono_literals;

// Runs jobs that each wait at a gate the test opens; counts how many ran at
// once.
struct Gate {
  std::latch open{1};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  void Job() {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    open.wait();
    --running;
    ++done;
  }
};

TEST(ElasticPoolTest, GrowsOnDemandUpToItsLimitAndShrinksWhenIdle) {
  ElasticPool pool({.max_threads = 3, .idle_limit = 100ms});
  EXPECT_EQ(pool.Threads(), 0u) << "no thread before there is work";

  Gate gate;
  for (int i = 0; i < 7; ++i) asio::post(pool.GetExecutor(), [&] { gate.Job(); });
  ASSERT_TRUE(testing::Eventually([&] { return gate.running.load() == 3; }, 5s));
  std::this_thread::sleep_for(50ms);  // a fourth would have started by now
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(gate.running.load(), 3) << "work beyond the limit waits";
  gate.open.count_down();
  ASSERT_TRUE(testing::Eventually([&] { return gate.done.load() == 7; }, 5s));
  EXPECT_EQ(gate.most.load(), 3);

  // Threads that found no work for the idle limit end; new work starts one
  // again.
  ASSERT_TRUE(testing::Eventually([&] { return pool.Threads() == 0; }, 5s));
  std::atomic<bool> ran{false};
  asio::post(pool.GetExecutor(), [&] { ran = true; });
  ASSERT_TRUE(testing::Eventually([&] { return ran.load(); }, 5s));
}

// Join runs everything given before it, and what that work gives in turn,
// then ends every thread; the pool can be used again afterwards.
TEST(ElasticPoolTest, JoinRunsAllWorkGivenIncludingWorkThatWorkGives) {
  ElasticPool pool({.max_threads = 2, .idle_limit = 10s});
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    asio::post(pool.GetExecutor(), [&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
      asio::post(pool.GetExecutor(), [&] { ++ran; });
    });
  }
  pool.Join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(pool.Threads(), 0u);

  asio::post(pool.GetExecutor(), [&] { ++ran; });
  pool.Join();
  EXPECT_EQ(ran.load(), 101);
}

TEST(ElasticPoolTest, DestroyingThePoolWaitsForItsWork) {
  std::atomic<int> ran{0};
  {
    ElasticPool pool({.max_threads = 4, .idle_limit = 10s});
    for (int i = 0; i < 20; ++i) {
      asio::post(pool.GetExecutor(), [&] {
        std::this_thread::sleep_for(2ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 20);
}

// As the program uses it: blocking work awaited from a coroutine through an
// any_io_executor, on the pool's own threads, and a strand over the pool
// that runs one job at a time.
TEST(ElasticPoolTest, ServesAsioAsAnExecutor) {
  ElasticPool pool({.max_threads = 4, .idle_limit = 10s});
  const asio::any_io_executor ex = pool.GetExecutor();
  const auto caller = std::this_thread::get_id();
  {
    asio::io_context io{1};
    // Named: the coroutine refers to the lambda, which must outlive it.
    auto ask = [&]() -> asio::awaitable<std::thread::id> {
      co_return co_await Blocking(ex, [] { return std::this_thread::get_id(); });
    };
    auto worker = asio::co_spawn(io, ask(), asio::use_future);
    io.run_for(20s);
    // The pool's thread may still be leaving the context it handed the
    // result to: the context goes only after the pool is done with it.
    pool.Join();
    ASSERT_EQ(worker.wait_for(0s), std::future_status::ready);
    EXPECT_NE(worker.get(), caller);
  }

  auto strand = asio::make_strand(ex);
  std::mutex mu;
  int inside = 0;
  int most = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    asio::post(strand, [&] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++inside);
      }
      std::this_thread::sleep_for(100us);
      {
        std::lock_guard lock(mu);
        --inside;
      }
      ++done;
    });
  }
  pool.Join();
  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace pulsevane::comm
