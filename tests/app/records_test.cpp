// The whole program keeps its records right when the world around it is
// not: an outage that begins while another program holds the database
// locked (as backup and sync tools do) is written once the lock is gone,
// with its own start time and diagnosis, and then its end; and a wall clock
// stepped back during an outage (libfaketime moves only the wall clock, as
// a real step does) leaves the outage its real length.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "app/binary_fixture.h"
#include "support/exclusive_hold.h"

namespace pulsevane {
namespace {

using testing::ExclusiveHold;

using Mode = testing::FakeHttpServer::Mode;
using SteadyClock = std::chrono::steady_clock;

// Debian's libfaketime, for the multi-threaded program.
constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

class RecordsTest : public ProgramTest {
 protected:
  std::int64_t Int(const std::string& sql) const { return std::stoll(Query(sql)); }
};

// The lock is taken while online and held across the outage's start for
// longer than the program's 5 s busy time-out. The start fails once (said
// once), and the row appears after the lock with the real start time, the
// network state and the diagnosis; the end follows with its own time.
TEST_F(RecordsTest, AnOutageThatBeginsWhileTheDatabaseIsLockedIsWrittenLater) {
  ASSERT_NE(Start(), 0) << LogText();
  ASSERT_TRUE(testing::Eventually([&] { return Query("SELECT count(*) FROM monitor_sessions;") == "1\n"; }, 10s));
  // A first outage, written as usual, tells this network's diagnosis.
  net_.Server().SetMode(Mode::k503);
  ASSERT_TRUE(testing::Eventually([&] { return Query("SELECT count(*) FROM outages;") == "1\n"; }, 30s)) << LogText();
  const std::string diagnosis = Query("SELECT diagnostics FROM outages;");
  net_.Server().SetMode(Mode::k204);
  ASSERT_TRUE(testing::Eventually(
      [&] { return Query("SELECT count(*) FROM outages WHERE ended_at IS NULL;") == "0\n"; }, 15s));

  ExclusiveHold lock(Db());
  ASSERT_TRUE(lock.Ok());
  const std::int64_t locked_at = UnixNow();
  net_.Server().SetMode(Mode::k503);
  ASSERT_TRUE(testing::Eventually([&] { return Logged(LogText(), "Failed to StartOutage.") == 1; }, 40s))
      << LogText();
  const std::int64_t failed_at = UnixNow();
  std::this_thread::sleep_for(2s);  // the start's retries fail too
  lock.Release();
  const auto released = SteadyClock::now();
  const std::int64_t released_at = UnixNow();

  ASSERT_TRUE(testing::Eventually([&] { return Query("SELECT count(*) FROM outages;") == "2\n"; }, 15s)) << LogText();
  std::printf("[ measure  ] lock released to the outage row: %.1f ms\n",
              std::chrono::duration<double, std::milli>(SteadyClock::now() - released).count());
  const std::int64_t started = Int("SELECT started_at FROM outages WHERE id = 2;");
  // Its time is when the diagnosis came, a busy time-out before the failure
  // was said, not when the row could be written.
  EXPECT_GE(started, locked_at);
  EXPECT_LE(started, failed_at - 4);
  EXPECT_LT(started, released_at);
  EXPECT_EQ(Query("SELECT diagnostics FROM outages WHERE id = 2;"), diagnosis);
  EXPECT_EQ(Query("SELECT substr(network_state, 1, 1) FROM outages WHERE id = 2;"), "{\n");

  net_.Server().SetMode(Mode::k204);
  ASSERT_TRUE(testing::Eventually(
      [&] { return Query("SELECT end_reason FROM outages WHERE id = 2;") == "recovered\n"; }, 15s))
      << LogText();
  EXPECT_EQ(Query("SELECT ended_at >= " + std::to_string(released_at) +
                  ", duration_seconds = ended_at - started_at FROM outages WHERE id = 2;"),
            "1|1\n");
  StopProgram();
  const std::string log = LogText();
  EXPECT_EQ(Logged(log, "Failed to StartOutage."), 1) << log;
  EXPECT_EQ(Logged(log, "Outage start written."), 1) << log;
  EXPECT_EQ(Query("SELECT count(*), sum(ended_at IS NULL) FROM outages;"), "2|0\n");
}

// The program under libfaketime, whose offset the test changes while it
// runs; the monotonic and boot clocks stay real. Two hours back during an
// outage: the stored duration is the real one, the end is not before the
// start, and the step is logged once.
TEST_F(RecordsTest, AClockSetBackDuringAnOutageLeavesItsRealLength) {
  if (!std::filesystem::exists(kFaketime)) GTEST_SKIP() << "needs libfaketime (Debian package faketime)";
  const std::string rc = home_.Path() + "/faketimerc";
  std::ofstream(rc) << "+0\n";
  std::map<std::string, std::string> env = {{"LD_PRELOAD", kFaketime},
                                            {"FAKETIME_TIMESTAMP_FILE", rc},
                                            {"FAKETIME_NO_CACHE", "1"},
                                            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                            {"NO_FAKE_STAT", "1"}};
  // A sanitizer's runtime must otherwise come first among the libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  ASSERT_NE(Start(env), 0) << LogText();

  net_.Server().SetMode(Mode::k503);
  ASSERT_TRUE(testing::Eventually([&] { return Query("SELECT count(*) FROM outages;") == "1\n"; }, 30s)) << LogText();
  const auto recorded = SteadyClock::now();
  std::this_thread::sleep_for(2s);
  std::ofstream(rc, std::ios::trunc) << "-7200\n";
  std::this_thread::sleep_for(2s);
  net_.Server().SetMode(Mode::k204);
  ASSERT_TRUE(testing::Eventually(
      [&] { return Query("SELECT count(*) FROM outages WHERE end_reason = 'recovered';") == "1\n"; }, 15s))
      << LogText();
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - recorded).count() + 1;
  StopProgram();

  const std::string row = Query("SELECT started_at, ended_at, duration_seconds FROM outages;");
  EXPECT_EQ(Query("SELECT ended_at >= started_at, duration_seconds = ended_at - started_at, duration_seconds BETWEEN "
                  "4 AND " + std::to_string(longest) + " FROM outages;"),
            "1|1|1\n")
      << row;
  // The session spans the step as well.
  EXPECT_EQ(Query("SELECT ended_at >= started_at + 4, end_reason FROM monitor_sessions;"), "1|app_shutdown\n")
      << Query("SELECT started_at, ended_at FROM monitor_sessions;");
  const std::string log = LogText();
  EXPECT_EQ(Logged(log, "Clock step detected."), 1) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"("msg":"Clock step detected\.".*"seconds":-7(199|200|201)\b)")))
      << log;
}

}  // namespace
}  // namespace pulsevane
