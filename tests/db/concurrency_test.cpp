#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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
        o.started_at = base + std::chrono::seconds(w * 1000 + i);
        o.network_state = "{}";
        auto h = q_->StartOutage(ctx_, o);
        if (!h || !q_->EndOutage(ctx_, *h, o.started_at + std::chrono::seconds(5), "recovered")) failures++;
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

// The file deleted while writers and readers run: one of them makes the new
// file (once), every later write lands there, and the writes in flight at
// that moment fail at worst.
TEST_F(DbFixture, FileDeletedUnderWritersAndReaders) {
  constexpr int kThreads = 6, kPerThread = 60;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (t % 2 == 0) {
          (void)q_->StartMonitorSession(ctx_);
        } else {
          (void)q_->GetAllMonitorSessions(ctx_);
        }
        if (i == kPerThread / 2) done++;
      }
    });
  }
  while (done.load() == 0) std::this_thread::yield();
  ASSERT_EQ(std::remove(DbPath().c_str()), 0);
  for (auto& th : threads) th.join();
  // The file in use now is whole and takes writes from every connection.
  std::atomic<int> failures{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (!q_->StartMonitorSession(ctx_)) failures++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(std::stoi(Scalar("SELECT count(*) FROM monitor_sessions")), kThreads);
  EXPECT_EQ(Scalar("SELECT key FROM app_metadata"), "schema_version");
  const std::string log = LogSince();
  std::size_t reopened = 0;
  for (auto at = log.find("Reopened the database file."); at != std::string::npos;
       at = log.find("Reopened the database file.", at + 1)) {
    ++reopened;
  }
  EXPECT_EQ(reopened, 1u) << log;
}

}  // namespace
}  // namespace pulsevane::db
