#include "comm/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pulsevane::comm {
namespace {

TEST(BroadcasterTest, ReplayOfTheLastValue) {
  auto b = NewBroadcaster<int>();
  EXPECT_FALSE(b->Subscribe(true)->TryReceive());  // nothing published yet
  b->NotifyAll(1);                                 // no subscribers: only remembered
  EXPECT_EQ(b->Subscribe(true)->TryReceive(), 1);
  EXPECT_FALSE(b->Subscribe(false)->TryReceive());
}

TEST(BroadcasterTest, OlderUndeliveredValueWins) {
  auto b = NewBroadcaster<int>();
  auto slow = b->Subscribe(false);
  b->NotifyAll(1);
  b->NotifyAll(2);  // slow has not read 1: 2 is lost for it
  EXPECT_EQ(slow->TryReceive(), 1);
  EXPECT_FALSE(slow->TryReceive());
  EXPECT_EQ(b->Subscribe(true)->TryReceive(), 2);  // but it is the last value
  b->NotifyAll(3);
  EXPECT_EQ(slow->TryReceive(), 3);
}

TEST(BroadcasterTest, Unsubscribe) {
  auto b = NewBroadcaster<int>();
  auto q = b->Subscribe(false);
  b->NotifyAll(1);
  b->Unsubscribe(q);
  b->Unsubscribe(q);                                     // not subscribed any more: no effect
  b->Unsubscribe(std::make_shared<Queue<int>>(1));       // never subscribed: no effect
  b->NotifyAll(2);
  EXPECT_EQ(q->TryReceive(), 1);  // already there, still readable
  EXPECT_FALSE(q->TryReceive());
}

// Publishers and subscribers on many threads: nobody waits, and every
// subscriber sees each publisher's values at most once and in order.
TEST(BroadcasterTest, ConcurrentPublishersAndSubscribers) {
  struct Msg {
    int publisher;
    int seq;
  };
  auto b = NewBroadcaster<Msg>();
  constexpr int kPublishers = 4, kSubscribers = 6, kValues = 5000;
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<long> received{0};

  std::vector<std::thread> subs;
  for (int s = 0; s < kSubscribers; ++s) {
    subs.emplace_back([&, s] {
      // Half subscribe and unsubscribe repeatedly.
      auto q = b->Subscribe(true);
      std::vector<int> last(kPublishers, -1);
      int n = 0;
      while (!stop) {
        if (auto m = q->TryReceive()) {
          received++;
          if (m->seq < last[m->publisher]) violations++;
          last[m->publisher] = m->seq;
        }
        if (s % 2 == 1 && ++n % 500 == 0) {
          b->Unsubscribe(q);
          q = b->Subscribe(false);
          std::fill(last.begin(), last.end(), -1);
        }
      }
      b->Unsubscribe(q);
    });
  }
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kValues; ++i) b->NotifyAll({p, i});
    });
  }
  for (auto& t : pubs) t.join();
  stop = true;
  for (auto& t : subs) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace pulsevane::comm
