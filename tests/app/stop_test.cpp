// How the whole program stops: a hang-up is an orderly stop, a start right
// after a stop waits for the lock instead of opening a dashboard that is
// going away, and a long report build does not hold the stop.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "app/binary_fixture.h"
#include "db/init.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pulsevane {
namespace {

using namespace std::chrono_literals;
using testing::InPrivateNet;
using testing::ReadFile;

std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

class StopTest : public BinaryTest {
 protected:
  std::string Db() const { return home_.Path() + "/.pulsevane/pulsevane.db"; }

  // Whether another process holds the instance lock of this HOME.
  bool LockHeld() const {
    testing::ScopedEnv env("HOME", home_.Path().c_str());
    auto lock = db::InstanceLock::Take();
    return !lock && lock.error().Is(db::kErrAlreadyRunning);
  }

  // Every "Server started." address of the log, in order.
  std::vector<std::string> ServerAddresses() const {
    std::vector<std::string> out;
    const std::string text = LogText();
    static const std::regex kStarted(R"re("msg":"Server started.","address":"([^"]+)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), kStarted), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
};

// A hang-up (the terminal closed, the desktop session ended) stops the run
// like SIGTERM: the open outage and the session end "app_shutdown" at the
// moment of the stop, not "unknown" one second after they began at the next
// start. A hang-up right behind a SIGTERM (what a session's end sends)
// changes nothing.
TEST_F(StopTest, HangUpEndsTheRecordsInOrder) {
  struct Case {
    const char* name;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"SIGHUP", {SIGHUP}},
      {"SIGTERM then at once SIGHUP", {SIGTERM, SIGHUP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path() + "/.pulsevane");
    ProbeNetns net;
    ASSERT_TRUE(net.Ready());
    StoreProbeSettings(net.Server().Url());
    testing::Process p(net.Inside({PULSEVANE_BINARY}), Env());
    ASSERT_NE(WaitForServer(), 0) << LogText();
    net.Server().SetMode(testing::FakeHttpServer::Mode::k503);
    ASSERT_TRUE(testing::Eventually(
        [&] {
          return Sql(Db(), "SELECT count(*) FROM outages WHERE ended_at IS NULL; "
                           "SELECT count(*) FROM monitor_sessions WHERE ended_at IS NULL;") == "1\n1\n";
        },
        30s))
        << LogText();
    // Long enough that the outage's real length tells it from a repair's.
    std::this_thread::sleep_for(2500ms);
    const std::int64_t stopped_at = UnixNow();
    for (int sig : c.signals) p.Signal(sig);
    auto r = p.Wait(10s);
    ASSERT_TRUE(r) << "did not stop";
    EXPECT_EQ(r->term_signal, 0);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(Logged(LogText(), "Received KILL or INT signal"), 1) << LogText();
    EXPECT_EQ(Sql(Db(), "SELECT end_reason, duration_seconds = ended_at - started_at, duration_seconds >= 2, "
                        "ended_at >= " + std::to_string(stopped_at) + " FROM outages; "
                        "SELECT end_reason, ended_at >= " + std::to_string(stopped_at) + " FROM monitor_sessions;"),
              "app_shutdown|1|1|1\napp_shutdown|1\n");
    ExpectValidLog(LogText());
  }
}

// Started with hang-ups ignored (nohup), the program keeps ignoring them:
// closing the terminal it was started from does not stop it.
TEST_F(StopTest, HangUpIgnoredByTheStarterStaysIgnored) {
  testing::Process p(InPrivateNet({"sh", "-c", "trap '' HUP; exec \"$0\"", PULSEVANE_BINARY}), Env());
  ASSERT_NE(WaitForServer(), 0) << LogText();
  p.Signal(SIGHUP);
  EXPECT_FALSE(p.Wait(1s)) << "a hang-up stopped it";
  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  ASSERT_TRUE(r) << "did not stop";
  EXPECT_EQ(r->term_signal, 0);
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

// A start 0.3 s after a SIGTERM, while the first instance still stops (an
// open live stream holds its server for the full 2 s): it does not open the
// dashboard of the instance that is going away, it waits for the lock and
// runs itself.
TEST_F(StopTest, StartDuringAStopRunsOnceTheLockIsFree) {
  testing::Process first(InPrivateNet({PULSEVANE_BINARY}), Env());
  const unsigned short port = WaitForServer();
  ASSERT_NE(port, 0) << LogText();
  std::unique_ptr<testing::SseClient> stream;
  InNetnsOf(first.Pid(), [&] { stream = std::make_unique<testing::SseClient>(port); });
  std::this_thread::sleep_for(200ms);  // the stream is being served

  const auto signalled = std::chrono::steady_clock::now();
  first.Signal(SIGTERM);
  // The stop has begun once the address is withdrawn (at once, unless the
  // machine is very busy); the second start comes 0.3 s after the signal.
  ASSERT_TRUE(
      testing::Eventually([&] { return !std::filesystem::exists(home_.Path() + "/.pulsevane/pulsevane.address"); }, 5s))
      << "the first did not begin to stop";
  std::this_thread::sleep_until(signalled + 300ms);
  testing::Process second(InPrivateNet({PULSEVANE_BINARY}), EnvWithFakeOpener());
  auto first_end = first.Wait(10s);
  ASSERT_TRUE(first_end) << "the first did not stop";
  EXPECT_EQ(first_end->exit_code, 0) << first_end->err;

  ASSERT_TRUE(testing::Eventually([&] { return ServerAddresses().size() == 2; }, 15s))
      << "the second start did not run\n" << LogText();
  EXPECT_FALSE(second.Wait(0ms)) << "the second start ended";
  EXPECT_EQ(Opened(), "") << "the second start opened a dashboard";
  EXPECT_EQ(Logged(LogText(), "PulseVane is already running."), 0) << LogText();
  const std::string address = ServerAddresses()[1];
  EXPECT_EQ(ReadFile(home_.Path() + "/.pulsevane/pulsevane.address"),
            "http://127.0.0.1:" + address.substr(address.rfind(':') + 1) + "\n");
  EXPECT_TRUE(LockHeld());

  second.Signal(SIGTERM);
  auto second_end = second.Wait(10s);
  ASSERT_TRUE(second_end) << "the second did not stop";
  EXPECT_EQ(second_end->exit_code, 0) << second_end->err;
  EXPECT_FALSE(LockHeld());
  EXPECT_FALSE(std::filesystem::exists(home_.Path() + "/.pulsevane/pulsevane.address"));
  EXPECT_EQ(Sql(Db(), "SELECT end_reason FROM monitor_sessions ORDER BY id;"), "app_shutdown\napp_shutdown\n");
}

// Three years of history, 200,000 outages: a report of everything takes
// several seconds to build. A stop 1 s into it abandons the build; the
// request gets no report and the program ends within the server's 2 s.
TEST_F(StopTest, StopAbandonsALongReportBuild) {
  {
    testing::ScopedEnv env("HOME", home_.Path().c_str());
    auto q = db::InitializeQuery(comm::Context::Background());
    ASSERT_TRUE(q);
    (void)(*q)->Close();
  }
  const std::int64_t now = UnixNow();
  const std::int64_t start = now - 1100LL * 86400;
  const std::string state =
      R"({"DefaultIf":{"Index":2,"MTU":1500,"Name":"wlp2s0","HardwareAddr":"3c:22:fb:12:34:56",)"
      R"("Flags":"up|broadcast|multicast|running"},"DefaultIfType":1,"DefaultGW":"192.168.178.1",)"
      R"("WiFiName":"Home Network 5G","VPN":false,"PublicIP":"203.0.113.42","ISP":"Example Telecom"})";
  const std::string filled = Sql(
      Db(), "BEGIN; INSERT INTO monitor_sessions(started_at, ended_at, end_reason) VALUES(" + std::to_string(start) +
                "," + std::to_string(now - 60) + ",'app_shutdown'); "
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
                "INSERT INTO outages(started_at, ended_at, duration_seconds, end_reason, network_state, diagnostics) "
                "SELECT " + std::to_string(start) + " + i * 470, " + std::to_string(start) +
                " + i * 470 + 30, 30, 'recovered', '" + state + "', i % 8 FROM n; COMMIT; "
                "SELECT count(*) FROM outages;");
  ASSERT_EQ(filled, "200000\n");

  // 1 s in the records may still be being read (half a second to a second
  // for these); 3 s in the report is being made.
  for (const auto cut_after : {1000ms, 3000ms}) {
    SCOPED_TRACE(cut_after.count());
    const std::size_t log_at = LogText().size();
    testing::Process p(InPrivateNet({PULSEVANE_BINARY}), Env());
    ASSERT_TRUE(testing::Eventually([&] { return ServerAddresses().size() == (cut_after == 1000ms ? 1u : 2u); }, 10s));
    const std::string address = ServerAddresses().back();
    const auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    std::optional<testing::HttpResponse> answer;
    std::thread request([&] { InNetnsOf(p.Pid(), [&] { answer = testing::Fetch(port, "GET", "/pdf"); }); });
    std::this_thread::sleep_for(cut_after);
    const auto signalled = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    auto r = p.Wait(30s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    request.join();
    ASSERT_TRUE(r) << "did not stop";
    const bool cut_in_report = LogText().find(R"("msg":"Failed to export PDF.")", log_at) != std::string::npos;
    std::printf("SIGTERM %lld ms into a long PDF build (cut while %s) to exit: %lld ms\n",
                static_cast<long long>(cut_after.count()), cut_in_report ? "making the report" : "reading the records",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(r->exit_code, 0) << r->err;
    // The server's 2 s, and a margin for a loaded machine.
    EXPECT_LT(took, 4s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->status, 200) << "a report was served";
    if (answer->status != 0) {
      EXPECT_EQ(answer->status, 500);
      // Cut while the records were read, or while the report was made.
      EXPECT_TRUE(std::regex_search(
          LogText().substr(log_at),
          std::regex(R"re("msg":"Failed to (export PDF|retrieve outages/monitor sessions records)\.".*"context canceled")re")))
          << LogText().substr(log_at);
    }
  }
}

}  // namespace
}  // namespace pulsevane
