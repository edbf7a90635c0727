#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/db_fixture.h"

namespace pulsevane::db {
namespace {

// The monitor and many HTTP requests use one Query at the same time: writers
// wait for each other (busy timeout), readers see whole rows.
TEST_F(DbFixture, ConcurrentWritersAndReaders) {
  constexpr int kWriters = 4, kPerWriter = 40, kReaders = 4;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto base = utils::Clock::now() - std::chrono::hours(1);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        Outage o;
        o.StartedAt = base + std::chrono::seconds(w * 1000 + i);
        o.NetworkState = "{}";
        auto h = q_->StartOutage(ctx_, o);
        if (!h || !q_->EndOutage(ctx_, *h, o.StartedAt + std::chrono::seconds(5), "recovered")) failures++;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        auto got = q_->GetOutages(ctx_, base, utils::Clock::now());
        if (!got) failures++;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM outages WHERE duration_seconds = 5"), std::to_string(kWriters * kPerWriter));
}

}  // namespace
}  // namespace pulsevane::db
