#include "comm/watcher_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/cancellation.h"

namespace asio = boost::asio;

namespace pulsevane::comm {
namespace {

using namespace std::chrono_literals;
using Woken = Watched<int>::Woken;

// A watcher that offers `notices`, then blocks until stopped (or, with
// `code`, ends by itself with it). Counts its stops and its returns.
class FakeWatcher {
 public:
  FakeWatcher(std::vector<int> notices, std::optional<int> code) : notices_(std::move(notices)), code_(code) {}

  Watched<int>::Watch Watch() {
    return [this](const Watched<int>::Offer& offer) {
      for (const int n : notices_) offer(n);
      if (code_) {
        returned_ = true;
        return *code_;
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_; });
      returned_ = true;
      return 0;
    };
  }
  std::function<void()> Stop() {
    return [this] {
      ++stops_;
      {
        std::lock_guard lock(mu_);
        stopped_ = true;
      }
      cv_.notify_all();
    };
  }
  int Stops() const { return stops_.load(); }
  bool Returned() const { return returned_.load(); }

 private:
  const std::vector<int> notices_;
  const std::optional<int> code_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<int> stops_{0};
  std::atomic<bool> returned_{false};
};

// Runs `body` as a coroutine on an io_context of its own, 10 s at most.
template <class F>
void RunCoroutine(F body) {
  asio::io_context ioc{1};  // run by one thread: its handlers are one sequence
  auto done = asio::co_spawn(ioc, body(), asio::use_future);
  std::thread loop([&] { ioc.run(); });
  const bool finished = done.wait_for(10s) == std::future_status::ready;
  if (!finished) ioc.stop();
  loop.join();
  ASSERT_TRUE(finished) << "the coroutine did not finish in 10 s";
  done.get();
}

// The notices in order, then the run's end; Finish stops the watcher and
// sees it return.
TEST(WatchedTest, NoticesThenTheRunsEndStopsTheWatcher) {
  FakeWatcher fake({1, 2, 3}, std::nullopt);
  const auto run = WithCancel(Context::Background());
  const Context& ctx = run.first;
  const CancelFunc& cancel = run.second;
  std::vector<int> got;
  std::vector<Woken> after;
  RunCoroutine([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Watched<int> watched(ctx, ex, 4, fake.Watch(), fake.Stop(),
                         {"not stopped", "failed"});
    while (got.size() < 3) {
      auto wake = co_await watched.Next();
      if (wake.kind != Woken::kNotice) break;
      got.push_back(*wake.notice);
    }
    cancel();
    after.push_back((co_await watched.Next()).kind);
    co_await watched.Finish(5s);
    EXPECT_TRUE(fake.Returned());
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(after, std::vector<Woken>{Woken::kDone});
  EXPECT_GE(fake.Stops(), 1);
}

// A watcher that ends by itself is told once; what it offered before is
// still there; after it only the deadline wakes.
TEST(WatchedTest, WatcherEndingByItselfIsToldOnceWithItsNotices) {
  FakeWatcher fake({7}, 4);
  std::vector<int> got;
  int ended = 0;
  Woken last = Woken::kDone;
  RunCoroutine([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Watched<int> watched(Context::Background(), ex, 4, fake.Watch(), fake.Stop(),
                         {"not stopped", "failed"});
    for (;;) {
      auto wake = co_await watched.Next(std::chrono::steady_clock::now() + 200ms);
      if (wake.kind == Woken::kNotice) {
        got.push_back(*wake.notice);
      } else if (wake.kind == Woken::kEnded) {
        ++ended;
        while (auto n = watched.TryReceive()) got.push_back(*n);
      } else {
        last = wake.kind;
        break;
      }
    }
    co_await watched.Finish(5s);  // nothing left to stop
    EXPECT_EQ(fake.Stops(), 0);
  });
  EXPECT_EQ(got, std::vector<int>{7});
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(last, Woken::kDeadline);
}

// A stop that does not end the watcher within the join limit is a fault:
// the owner aborts with a message rather than hang or leave the thread.
TEST(WatcherThreadDeathTest, OwnerAbortsWhenTheWatcherIgnoresItsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto bell = std::make_shared<Doorbell>();
        WatcherThread thread(
            [] {
              for (;;) std::this_thread::sleep_for(1h);
              return 0;
            },
            [] {}, bell, 100ms);
      },
      "a watcher did not stop in time");
}

TEST(WatcherThreadTest, DestructorStopsAndJoins) {
  FakeWatcher fake({}, std::nullopt);
  auto bell = std::make_shared<Doorbell>();
  {
    WatcherThread thread([w = fake.Watch()] { return w([](int) {}); }, fake.Stop(), bell);
  }
  EXPECT_EQ(fake.Stops(), 1);
  EXPECT_TRUE(fake.Returned());
}

}  // namespace
}  // namespace pulsevane::comm
