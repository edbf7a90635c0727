/*
 * Tests the bounded queue, the handoff and the doorbell that wakes a coroutine waiting on several
 * sources. Values go in with TrySend or Offer and come out with TryReceive, Receive or TryTake. A
 * blocking Receive also ends when its context ends. A handoff keeps an offered value only while
 * the offering context is live. Queues given one shared doorbell ring it so that a single
 * coroutine awaiting it can drain all of them.
 */
#include "comm/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "comm/cancellation.h"
#include "comm/doorbell.h"

namespace asio = boost::asio;

namespace pulsevane::comm {
namespace {

using namespace std::chrono_literals;

// With capacity 2, the third TrySend is refused and the queue keeps 1 and 2 in send order. An
// empty queue then gives an empty optional.
TEST(QueueTest, FullQueueKeepsTheOlderValue) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_FALSE(q.TryReceive());
}

TEST(QueueTest, BlockingReceiveEndsWithItsContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The queue stays empty, so Receive below blocks until this thread cancels the context about 20
  // ms later, and then it returns an empty optional.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(q.Receive(ctx));
  t.join();
  // The ended context affected only that one call: a value sent afterwards is received normally
  // with a background context.
  q.TrySend(5);
  EXPECT_EQ(q.Receive(Context::Background()), 5);
}

TEST(HandoffTest, DeliversOnlyWhileTheSenderIsLive) {
  auto bell = std::make_shared<Doorbell>();
  Handoff<int> h(bell);
  auto [live, cancel_live] = WithCancel(Context::Background());
  auto [gone, cancel_gone] = WithCancel(Context::Background());
  h.Offer(gone, 1);
  h.Offer(live, 2);
  // The offers have rung the bell, so a wait of zero succeeds.
  EXPECT_TRUE(bell->WaitFor(0ms));
  cancel_gone();  // the sender gave up before the receiver came
  // The value offered under the cancelled context is passed over, so the take yields 2 and then
  // nothing.
  EXPECT_EQ(h.TryTake(), 2);
  EXPECT_FALSE(h.TryTake());
  h.Offer(gone, 3);  // already ended: never offered
  EXPECT_FALSE(h.TryTake());
}

// Three producer threads feed three queues that share one doorbell; a
// coroutine on a strand of a multi-threaded loop that only ever awaits the
// doorbell receives every value, in order per queue, while the producers
// race it.
TEST(DoorbellTest, FirstOfSeveralSourcesLosesNothing) {
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  // The doorbell is built with the consumer's strand.
  auto bell = std::make_shared<Doorbell>(strand);
  constexpr int kSources = 3, kValues = 20000;
  std::vector<std::shared_ptr<Queue<int>>> queues;
  for (int i = 0; i < kSources; ++i) {
    queues.push_back(std::make_shared<Queue<int>>(16));
    queues.back()->SetDoorbell(bell);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ringing on cancellation gives a waiter on the bell a wake-up when the context ends; the
  // registration is kept in reg for the whole test.
  auto reg = ctx.OnDone([bell] { bell->Ring(); });

  std::vector<int> next(kSources, 0);
  int bad = 0;
  auto consumer = [&]() -> asio::awaitable<void> {
    int total = 0;
    while (total < kSources * kValues) {
      // The callback drains every queue and reports whether it took anything; next[i] holds the
      // value expected next from queue i, so any gap or reordering counts as bad.
      co_await AwaitFirst(*bell, [&] {
        bool got = false;
        for (int i = 0; i < kSources; ++i) {
          while (auto v = queues[i]->TryReceive()) {
            if (*v != next[i]) ++bad;
            next[i] = *v + 1;
            ++total;
            got = true;
          }
        }
        return got;
      });
    }
  };
  auto done = asio::co_spawn(strand, consumer(), asio::use_future);
  std::vector<std::thread> loops;
  // The loop threads return from run once the consumer has finished and nothing else is queued;
  // they are joined only after that.
  for (int i = 0; i < 3; ++i) loops.emplace_back([&] { ioc.run(); });

  std::vector<std::thread> producers;
  for (int i = 0; i < kSources; ++i) {
    producers.emplace_back([&, i] {
      for (int v = 0; v < kValues;) {
        if (queues[i]->TrySend(v)) {
          ++v;
        } else {
          std::this_thread::yield();  // full: the producer retries, nothing is lost
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  done.get();
  for (auto& t : loops) t.join();
  EXPECT_EQ(bad, 0);
  // Each counter must end at kValues, which shows every value 0 to 19999 of every queue was
  // received.
  EXPECT_EQ(next, std::vector<int>(kSources, kValues));
}

TEST(DoorbellTest, AwaitDoneCompletesWhenTheContextEnds) {
  asio::io_context ioc{1};  // run by one thread
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The 20 ms check below shows AwaitDone does not finish before cancel is called.
  auto done = asio::co_spawn(ioc, AwaitDone(ctx), asio::use_future);
  std::thread loop([&] { ioc.run(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  cancel();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  loop.join();
}

}  // namespace
}  // namespace pulsevane::comm
