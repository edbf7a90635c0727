// The whole program through a sleep announced by logind (a stand-in on a
// system bus of the test's own): the session and the open outage end at the
// moment of the announcement, written before the program lets the sleep
// happen, also when the database is locked at that moment; the wake opens a
// new session at once.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/binary_fixture.h"
#include "support/exclusive_hold.h"
#include "support/fake_logind.h"
#include "support/http_client.h"

namespace pulsevane {
namespace {

using testing::ExclusiveHold;

using Mode = testing::FakeHttpServer::Mode;
using SteadyClock = std::chrono::steady_clock;

class SleepTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(logind_.Ok());
  }

  // The program, with the stand-in logind's bus as its system bus.
  void StartWithLogind() {
    ASSERT_NE(Start({{"DBUS_SYSTEM_BUS_ADDRESS", logind_.Address()}}), 0) << LogText();
    ASSERT_TRUE(logind_.WaitFor([&] { return logind_.InhibitorHeld(); }, 10s)) << "no inhibitor taken";
  }
  // An outage is recorded.
  void MakeOutage() {
    net_.Server().SetMode(Mode::k503);
    ASSERT_TRUE(testing::Eventually([&] { return Query("SELECT count(*) FROM outages;") == "1\n"; }, 30s))
        << LogText();
  }

  testing::FakeLogind logind_;
};

// PrepareForSleep(true): by the time the inhibitor is let go, the session
// and the open outage have ended with "sleep" at that moment. The wake
// opens a new session within a second.
TEST_F(SleepTest, SleepIsWrittenBeforeTheInhibitorGoesAndTheWakeOpensASession) {
  StartWithLogind();
  MakeOutage();

  const std::int64_t announced = UnixNow();
  const auto t0 = SteadyClock::now();
  logind_.EmitPrepareForSleep(true);
  ASSERT_TRUE(logind_.WaitFor([&] { return !logind_.InhibitorHeld(); }, 10s)) << "the sleep was never let go";
  const auto held = SteadyClock::now() - t0;
  // What the disk holds when the machine may sleep.
  const std::string at_sleep =
      Query("SELECT end_reason, ended_at - " + std::to_string(announced) +
            " BETWEEN 0 AND 1 FROM monitor_sessions; SELECT end_reason, ended_at - " + std::to_string(announced) +
            " BETWEEN 0 AND 1 FROM outages;");
  EXPECT_EQ(at_sleep, "sleep|1\nsleep|1\n") << LogText();
  std::printf("[ measure  ] PrepareForSleep to the inhibitor's release (records written): %.1f ms\n",
              std::chrono::duration<double, std::milli>(held).count());

  // Asleep a while; back on a working network.
  std::this_thread::sleep_for(2s);
  net_.Server().SetMode(Mode::k204);
  const auto woke = SteadyClock::now();
  logind_.EmitPrepareForSleep(false);
  ASSERT_TRUE(testing::Eventually(
      [&] { return Query("SELECT count(*), sum(ended_at IS NULL) FROM monitor_sessions;") == "2|1\n"; }, 5s));
  const auto opened = SteadyClock::now() - woke;
  EXPECT_LT(opened, 1500ms) << "the new session came late";
  std::printf("[ measure  ] wake to the new session: %.1f ms\n",
              std::chrono::duration<double, std::milli>(opened).count());
  EXPECT_TRUE(logind_.WaitFor([&] { return logind_.InhibitorHeld(); }, 10s)) << "no inhibitor after the wake";

  StopProgram();
  EXPECT_EQ(Query("SELECT end_reason FROM monitor_sessions ORDER BY id;"), "sleep\napp_shutdown\n");
  EXPECT_EQ(Query("SELECT end_reason FROM outages;"), "sleep\n");
}

// A database locked by another program when the sleep comes: the sleep is
// let go before logind's own limit (2 s here) runs out, and the ends are
// written with the announced time once the lock is gone.
TEST_F(SleepTest, ALockedDatabaseDelaysTheSleepNoLongerThanLogindAllows) {
  logind_.SetInhibitDelayMax(2s);
  StartWithLogind();
  MakeOutage();

  ExclusiveHold lock(Db());
  ASSERT_TRUE(lock.Ok());
  const std::int64_t announced = UnixNow();
  const auto t0 = SteadyClock::now();
  logind_.EmitPrepareForSleep(true);
  ASSERT_TRUE(logind_.WaitFor([&] { return !logind_.InhibitorHeld(); }, 10s));
  const auto held = SteadyClock::now() - t0;
  EXPECT_LT(held, 2s) << "held past logind's limit";
  std::printf("[ measure  ] PrepareForSleep to the release with the database locked: %.1f ms\n",
              std::chrono::duration<double, std::milli>(held).count());
  std::this_thread::sleep_for(1s);
  lock.Release();

  net_.Server().SetMode(Mode::k204);
  logind_.EmitPrepareForSleep(false);
  ASSERT_TRUE(testing::Eventually(
      [&] { return Query("SELECT count(*), sum(ended_at IS NULL) FROM monitor_sessions;") == "2|1\n"; }, 15s))
      << LogText();
  EXPECT_EQ(Query("SELECT end_reason, ended_at - " + std::to_string(announced) +
                  " BETWEEN 0 AND 1 FROM monitor_sessions WHERE id = 1; SELECT end_reason, ended_at - " +
                  std::to_string(announced) + " BETWEEN 0 AND 1 FROM outages;"),
            "sleep|1\nsleep|1\n");
  StopProgram();
}

}  // namespace
}  // namespace pulsevane
