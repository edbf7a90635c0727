// The connection monitor's state machine with a real probe against a
// loopback HTTP server, a real database, fakes for the network monitor, the
// power monitor and the diagnosis, and a clock that the test moves.

#include "connmon/monitor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <set>
#include <thread>

#include "comm/cancellation.h"
#include "support/db_fixture.h"
#include "support/exclusive_hold.h"
#include "support/fake_http_server.h"
#include "support/fake_logind.h"
#include "support/manual_clock.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/locations.h"

namespace pulsevane::connmon {
namespace {

using testing::ExclusiveHold;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Mode = testing::FakeHttpServer::Mode;

netmon::NetworkState WiFi(const std::string& ssid) {
  netmon::NetworkState s;
  auto iface = std::make_shared<netmon::InterfaceRecord>();
  iface->index = 3;
  iface->mtu = 1500;
  iface->name = "wlan0";
  iface->flags = netmon::kFlagUp | netmon::kFlagRunning;
  s.default_iface = iface;
  s.iface_type = netmon::kNitWiFi;
  s.ssid = ssid;
  s.default_gateway = *netmon::IP::Parse("192.168.1.1");
  return s;
}

class FakeNetwork : public netmon::NetworkMonitor {
 public:
  asio::awaitable<std::pair<netmon::NetworkState, std::optional<utils::Error>>> CurrentState(comm::Context) override {
    std::lock_guard lock(mu_);
    co_return std::pair<netmon::NetworkState, std::optional<utils::Error>>{state_, std::nullopt};
  }
  asio::awaitable<void> Start(comm::Context ctx) override { co_await comm::AwaitDone(ctx); }
  void OnConfigUpdate(const config::Config&) override {}
  // The state from now on, as a network monitor that has not (yet) judged
  // it a change would give it.
  void SetQuietly(netmon::NetworkState s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  void Change(netmon::NetworkState s) {
    {
      std::lock_guard lock(mu_);
      state_ = s;
    }
    changes_.NotifyAll(s);
  }

 private:
  std::mutex mu_;
  netmon::NetworkState state_ = WiFi("Home");
};

class FakePower : public powermon::PowerMon {
 public:
  explicit FakePower(std::shared_ptr<comm::Clock> clock) : clock_(std::move(clock)) {}
  asio::awaitable<void> Start(comm::Context ctx) override { co_await comm::AwaitDone(ctx); }
  // A notice told at the clock's wall time now.
  void Fire(powermon::PowerEvent e, std::shared_ptr<void> hold = nullptr) {
    events_.NotifyAll(powermon::Notice{e, clock_->StampNow().wall, std::move(hold)});
  }
  comm::Broadcaster<powermon::Notice>& Events() { return events_; }

 private:
  std::shared_ptr<comm::Clock> clock_;
};

// A diagnosis that answers when the test releases it (or at once).
class FakeDiag : public Diagnoser {
 public:
  asio::awaitable<void> RunDiagnostics(comm::Context ctx, std::shared_ptr<comm::Handoff<DiagResult>> out) override {
    runs++;
    comm::Doorbell bell(co_await asio::this_coro::executor);
    auto reg = ctx.OnDone([&bell] { bell.Ring(); });
    {
      std::lock_guard lock(mu_);
      waiting_.insert(&bell);
    }
    while (!released && !ctx.Done()) co_await bell.Wait();
    {
      std::lock_guard lock(mu_);
      waiting_.erase(&bell);
    }
    if (ctx.Done()) {
      cancelled++;
      co_return;
    }
    out->Offer(ctx, DiagResult{status, kConfHigh});
  }
  records::DiagStatus status = records::kDiagCaptivePortal;  // what each diagnosis finds
  void Release() {
    std::lock_guard lock(mu_);
    released = true;
    for (auto* bell : waiting_) bell->Ring();
  }
  std::atomic<bool> released{true};
  std::atomic<int> runs{0};
  std::atomic<int> cancelled{0};

 private:
  std::mutex mu_;
  std::set<comm::Doorbell*> waiting_;
};

// The monitor runs on a clock the test moves: its waits pass only when the
// test lets them, so every wait is the program's own length.
class MonitorTest : public db::DbFixture {
 protected:
  void SetUp() override {
    if (!testing::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace (unshare -n, root)";
    DbFixture::SetUp();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    statuses_q_ = br_->Subscribe(false, 64);
  }

  void TearDown() override {
    if (threads_.empty()) return;
    Stop();
    br_->Unsubscribe(statuses_q_);
    work_.reset();
    for (auto& t : threads_) t.join();
    pool_.join();
    DbFixture::TearDown();
  }

  void StartMonitor(ConnMonitor::Timings t = {}) {
    monitor_ = NewMonitor({WithOnlineMonInterval(online_interval_), WithProbeUrls({server_.Url()}), WithTimings(t),
                           WithNetworkMonitor([this](bool) { return network_; }),
                           WithPowerMonitor([this]() -> std::shared_ptr<powermon::PowerMon> {
                             if (system_power_) return powermon::New();
                             return power_;
                           }),
                           WithDiagnoser(diag_), WithClock(clock_)});
    outage_events_ = monitor_->OutageEvents().Subscribe(false, 16);
    done_ = asio::co_spawn(asio::make_strand(ioc_), monitor_->Start(ctx_run_, q_, br_, pool_.get_executor()),
                           asio::use_future);
  }

  void Stop() {
    if (!monitor_ || stopped_) return;
    stopped_ = true;
    cancel_run_();
    // The retries of the final writes wait on the clock too.
    clock_->AdvanceAsTimersAreSet();
    ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done_.get());
  }

  // Lets the monitor's time run, one timer at a time, until `pred` holds
  // while the monitor waits on its clock. False when it did not hold within
  // `timers` timers, or the monitor set no timer for 5 s.
  bool RunUntil(const std::function<bool()>& pred, int timers = 20) {
    for (int i = 0;; ++i) {
      if (!clock_->WaitForTimers()) return pred();
      if (pred()) return true;
      if (i == timers) return false;
      clock_->AdvanceToNext();
    }
  }
  // Lets n of the monitor's timed waits pass; returns when it waits again.
  bool RunTimers(int n) {
    for (int i = 0; i < n; ++i) {
      if (!clock_->AdvanceToNext()) return false;
    }
    return clock_->WaitForTimers();
  }

  // The outage events published so far, oldest first.
  std::vector<records::OutageEvent> OutageEvents() {
    while (auto e = outage_events_->TryReceive()) outage_events_seen_.push_back(*e);
    return outage_events_seen_;
  }

  std::vector<records::ConnState> Statuses() {
    std::lock_guard lock(mu_);
    while (auto v = statuses_q_->TryReceive()) statuses_.push_back(*v);
    return statuses_;
  }
  bool WaitStatuses(std::size_t n) {
    return RunUntil([&] { return Statuses().size() >= n; });
  }
  bool WaitState(ConnState s) {
    return RunUntil([&] { return monitor_->State() == s; });
  }
  std::int64_t WallSeconds() { return utils::UnixSeconds(clock_->StampNow().wall); }
  // How many records of the log carry `msg`.
  static int LogLines(const std::string& msg) {
    return testing::Logged(testing::ReadFile(utils::FullLogFileName()), msg);
  }
  // How many records this test added to the log carry `msg`.
  int Logged(const std::string& msg) const { return testing::Logged(LogSince(), msg); }
  // "started|ended|reason|diag" of each outage row, oldest first.
  std::string Outages() {
    return Scalar("SELECT ifnull(group_concat(r, ';'), '') FROM (SELECT (ended_at IS NOT NULL) || '|' || "
                  "ifnull(end_reason, '') || '|' || diagnostics AS r FROM outages ORDER BY id)");
  }
  std::string Sessions() {
    return Scalar("SELECT ifnull(group_concat(r, ';'), '') FROM (SELECT (ended_at IS NOT NULL) || '|' || "
                  "ifnull(end_reason, '') AS r FROM monitor_sessions ORDER BY id)");
  }
  // The network periods as "SSID|1" (ended) or "SSID|0" (open), oldest first.
  std::string Networks() {
    return Scalar(
        "SELECT ifnull(group_concat(r, ';'), '') FROM (SELECT json_extract(json_extract(value, '$.NetworkState'), "
        "'$.SSID') || '|' || (json_extract(value, '$.EndedAt') IS NOT NULL) AS r FROM app_metadata WHERE key LIKE "
        "'network_period:%' ORDER BY rowid)");
  }
  // Whether each network period ends where the next begins.
  bool NetworksTouch() {
    return Scalar("SELECT count(*) FROM app_metadata a JOIN app_metadata b ON b.rowid = (SELECT min(rowid) FROM "
                  "app_metadata WHERE rowid > a.rowid AND key LIKE 'network_period:%') WHERE a.key LIKE "
                  "'network_period:%' AND json_extract(a.value, '$.EndedAt') != json_extract(b.value, "
                  "'$.StartedAt')") == "0";
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  testing::FakeHttpServer server_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakePower> power_ = std::make_shared<FakePower>(clock_);
  bool system_power_ = false;  // the real power monitor instead of power_
  std::chrono::milliseconds online_interval_ = 30s;
  std::shared_ptr<FakeDiag> diag_ = std::make_shared<FakeDiag>();
  std::shared_ptr<comm::Broadcaster<records::ConnState>> br_ = comm::NewBroadcaster<records::ConnState>();
  std::pair<comm::Context, comm::CancelFunc> run_ = comm::WithCancel(comm::Context::Background());
  comm::Context& ctx_run_ = run_.first;
  comm::CancelFunc& cancel_run_ = run_.second;
  std::shared_ptr<ConnMonitor> monitor_;
  comm::Broadcaster<records::OutageEvent>::Subscription outage_events_;
  std::vector<records::OutageEvent> outage_events_seen_;
  std::future<utils::Status> done_;
  bool stopped_ = false;
  std::mutex mu_;
  comm::Broadcaster<records::ConnState>::Subscription statuses_q_;
  std::vector<records::ConnState> statuses_;
};

const records::ConnState kOnlineHome{records::kStateOnline, "", "", "Wi-Fi(Home)"};
const records::ConnState kOffline{records::kStateOffline, "", "", ""};

TEST_F(MonitorTest, StartOnlineAndShutDown) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  EXPECT_EQ(Statuses()[0], kOnlineHome);
  EXPECT_EQ(Sessions(), "0|");
  // The probe asks as specified.
  const auto heads = server_.Heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_TRUE(heads[0].starts_with("GET /generate_204 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("User-Agent: PulseVane/2.3 (probe)\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("Host: 127.0.0.1:" + std::to_string(server_.Port()) + "\r\n"), std::string::npos);
  // Online, the next probe waits the configured interval.
  EXPECT_EQ(clock_->NextIn(), online_interval_);
  Stop();
  EXPECT_EQ(Sessions(), "1|app_shutdown");
  EXPECT_EQ(Outages(), "");
}

TEST_F(MonitorTest, StartOfflineRecordsTheOutageWhenTheDiagnosisArrives) {
  server_.SetMode(Mode::k503);
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  EXPECT_EQ(Statuses()[0], kOffline);
  EXPECT_EQ(diag_->runs, 1);
  EXPECT_EQ(Outages(), "0||4");
  // The stored snapshot is the one of the start.
  EXPECT_EQ(Scalar("SELECT network_state FROM outages"), WiFi("Home").String());
  // Offline, the next probe waits offlineMonInterval.
  EXPECT_EQ(clock_->NextIn(), ConnMonitor::Timings{}.offline_mon_interval);

  ASSERT_EQ(OutageEvents().size(), 1u);
  EXPECT_EQ(OutageEvents()[0].kind, records::OutageEvent::kStarted);
  EXPECT_EQ(OutageEvents()[0].diagnostics, records::kDiagCaptivePortal);
  EXPECT_EQ(std::to_string(utils::UnixSeconds(OutageEvents()[0].started_at)), Scalar("SELECT started_at FROM outages"));

  server_.SetMode(Mode::k204);  // two successes in a row end it
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_EQ(Statuses()[1], kOnlineHome);
  EXPECT_EQ(Outages(), "1|recovered|4");
  EXPECT_EQ(Scalar("SELECT duration_seconds = ended_at - started_at AND duration_seconds >= 4 FROM outages"), "1");
  // The end is told with the record's own times and reason.
  ASSERT_EQ(OutageEvents().size(), 2u);
  const records::OutageEvent ended = OutageEvents()[1];
  EXPECT_EQ(ended.kind, records::OutageEvent::kEnded);
  EXPECT_EQ(ended.started_at, OutageEvents()[0].started_at);
  EXPECT_EQ(std::to_string(utils::UnixSeconds(ended.ended_at)), Scalar("SELECT ended_at FROM outages"));
  EXPECT_EQ(ended.end_reason, "recovered");
  EXPECT_EQ(ended.diagnostics, records::kDiagCaptivePortal);
  // At recovery the snapshot then joins it (nothing changed: no cause).
  EXPECT_EQ(Scalar("SELECT network_state FROM outages"), netmon::StoredWithAfter(WiFi("Home"), WiFi("Home"), ""));
  EXPECT_EQ(diag_->runs, 1);  // probes while offline start no new diagnosis
  Stop();
  EXPECT_EQ(Sessions(), "1|app_shutdown");
}

// At recovery the network is looked at again: a new public address on the
// same network names the provider's reconnection, stored with the outage.
TEST_F(MonitorTest, RecoveryNamesTheCauseFromTheNetworkBeforeAndAfter) {
  netmon::NetworkState before = WiFi("Home");
  before.public_ip = *netmon::IP::Parse("203.0.113.5");
  network_->SetQuietly(before);
  server_.SetMode(Mode::k503);
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  netmon::NetworkState after = before;
  after.public_ip = *netmon::IP::Parse("198.51.100.7");
  network_->SetQuietly(after);
  server_.SetMode(Mode::k204);
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_EQ(Outages(), "1|recovered|4");
  const auto stored = records::ReadAfter(Scalar("SELECT network_state FROM outages"));
  EXPECT_EQ(stored.cause, records::kCauseProviderReconnected);
  netmon::NetworkState read;
  ASSERT_TRUE(read.UnmarshalJson(stored.network_state));
  EXPECT_TRUE(read.Equal(after));
  // The snapshot of the start is still what older readers find.
  ASSERT_TRUE(read.UnmarshalJson(Scalar("SELECT network_state FROM outages")));
  EXPECT_TRUE(read.Equal(before));
}

TEST_F(MonitorTest, OneFailedProbeIsNotAnOutage) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  server_.Script({Mode::k503});
  ASSERT_TRUE(WaitState(kStatePendingOffline));
  ASSERT_TRUE(WaitState(kStateOnline));
  ASSERT_TRUE(RunTimers(2));
  EXPECT_EQ(monitor_->State(), kStateOnline);
  EXPECT_EQ(Statuses().size(), 1u);  // nothing published for the blip
  EXPECT_EQ(diag_->runs, 0);
  EXPECT_EQ(Outages(), "");
}

TEST_F(MonitorTest, BackBeforeTheDiagnosisEndsRecordsNothing) {
  diag_->released = false;
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  server_.SetMode(Mode::k503);
  ASSERT_TRUE(RunUntil([&] { return diag_->runs == 1; }));
  server_.SetMode(Mode::k204);
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_EQ(Statuses()[1], kOnlineHome);  // published again on return
  EXPECT_TRUE(testing::Eventually([&] { return diag_->cancelled == 1; }, 5s));
  EXPECT_EQ(Outages(), "");
  for (const auto& s : Statuses()) EXPECT_NE(s.state, records::kStateOffline);
}

TEST_F(MonitorTest, FailuresAfterOneSuccessStartNoSecondDiagnosis) {
  diag_->released = false;
  server_.SetMode(Mode::k503);
  StartMonitor();
  ASSERT_TRUE(RunUntil([&] { return diag_->runs == 1; }));
  server_.Script({Mode::k204});  // one success: pending online, diagnosis cancelled
  ASSERT_TRUE(WaitState(kStatePendingOnline));
  ASSERT_TRUE(WaitState(kStateOffline));
  ASSERT_TRUE(RunTimers(2));
  EXPECT_EQ(diag_->runs, 1);
  EXPECT_TRUE(testing::Eventually([&] { return diag_->cancelled == 1; }, 5s));
  EXPECT_EQ(Outages(), "");  // this outage is never recorded
  server_.SetMode(Mode::k204);
  ASSERT_TRUE(WaitStatuses(1));
  EXPECT_EQ(Statuses()[0], kOnlineHome);
}

TEST_F(MonitorTest, NetworkChangeWhileOnlinePublishesFreshDetails) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  EXPECT_EQ(Networks(), "Home|0");
  network_->Change(WiFi("Office"));
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_EQ(Statuses()[1], (records::ConnState{records::kStateOnline, "", "", "Wi-Fi(Office)"}));
  EXPECT_EQ(Outages(), "");
  // Monitoring on each network is a period of its own, one after the other.
  EXPECT_EQ(Networks(), "Home|1;Office|0");
  Stop();
  EXPECT_EQ(Networks(), "Home|1;Office|1");
  EXPECT_TRUE(NetworksTouch());
}

TEST_F(MonitorTest, NetworkChangeDuringAnOutageOneSuccessEndsIt) {
  server_.SetMode(Mode::k503);
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  ASSERT_EQ(Outages(), "0||4");
  network_->Change(WiFi("Office"));
  server_.SetMode(Mode::k204);
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_EQ(Outages(), "1|recovered|4");
  EXPECT_EQ(diag_->runs, 1);
}

TEST_F(MonitorTest, SleepDuringAnOutageEndsItWithTheSession) {
  server_.SetMode(Mode::k503);
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  const auto before = WallSeconds();
  power_->Fire(powermon::kPeSuspend);
  ASSERT_TRUE(testing::Eventually([&] { return Sessions() == "1|sleep"; }, 5s)) << Sessions();
  EXPECT_EQ(Outages(), "1|sleep|4");
  const auto paused_at = std::stoll(Scalar("SELECT ended_at FROM monitor_sessions WHERE id = 1"));
  EXPECT_GE(paused_at, before);
  EXPECT_EQ(Scalar("SELECT ended_at FROM outages"), std::to_string(paused_at));
  // Without a wake the pause ends by its time limit, and a session begins.
  ASSERT_TRUE(clock_->WaitForTimers());
  EXPECT_EQ(clock_->NextIn(), ConnMonitor::Timings{}.pause_timeout);
  ASSERT_TRUE(RunUntil([&] { return Sessions() == "1|sleep;0|"; }, 1)) << Sessions();
  Stop();
  EXPECT_EQ(Sessions(), "1|sleep;1|app_shutdown");
  // The network periods end and begin with the sessions.
  EXPECT_EQ(Networks(), "Home|1;Home|1");
  EXPECT_EQ(Scalar("SELECT group_concat(ended_at, ',') FROM monitor_sessions"),
            Scalar("SELECT group_concat(json_extract(value, '$.EndedAt'), ',') FROM app_metadata WHERE key LIKE "
                   "'network_period:%'"));
}

// While paused the monitor neither probes nor publishes, whatever time
// passes short of the pause's limit; the wake ends the pause.
TEST_F(MonitorTest, WakeUpEndsThePause) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  power_->Fire(powermon::kPeSuspend);
  ASSERT_TRUE(testing::Eventually([&] { return Sessions() == "1|sleep"; }, 5s)) << Sessions();
  ASSERT_TRUE(clock_->WaitForTimers());
  const int probes_before = server_.Requests();
  clock_->Advance(ConnMonitor::Timings{}.pause_timeout - 1ms);
  ASSERT_TRUE(clock_->WaitForTimers());
  EXPECT_EQ(server_.Requests(), probes_before);
  EXPECT_EQ(Statuses().size(), 1u);  // paused: nothing probed, nothing published
  power_->Fire(powermon::kPeWakeUp);
  // The pause's limit has not come: only the wake can have ended it.
  ASSERT_TRUE(testing::Eventually([&] { return Sessions() == "1|sleep;0|"; }, 5s)) << Sessions();
  ASSERT_TRUE(WaitStatuses(2));  // online again after the wake-up
  EXPECT_GT(server_.Requests(), probes_before);
}

// The real power monitor on a system bus of the test's own, where a fake
// logind announces the sleep and the wake: the sleep is recorded before the
// inhibitor is let go, and the wake ends the session with "sleep" and opens
// a new one.
TEST_F(MonitorTest, SleepAndWakeFromLogindEndTheSessionAndOpenANewOne) {
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.Ok());
  system_power_ = true;
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  ASSERT_TRUE(logind.WaitFor([&] { return logind.InhibitorHeld(); }));
  EXPECT_EQ(logind.LastInhibitMode(), "delay");
  logind.EmitPrepareForSleep(true);
  ASSERT_TRUE(logind.WaitFor([&] { return !logind.InhibitorHeld(); }));
  EXPECT_EQ(Sessions(), "1|sleep");
  ASSERT_TRUE(clock_->WaitForTimers());  // the pause
  EXPECT_EQ(Statuses().size(), 1u);      // paused: nothing published
  logind.EmitPrepareForSleep(false);
  // No time has passed: the wake ended the pause.
  ASSERT_TRUE(testing::Eventually([&] { return Sessions() == "1|sleep;0|"; }, 5s)) << Sessions();
  ASSERT_TRUE(WaitStatuses(2));
  EXPECT_TRUE(logind.WaitFor([&] { return logind.InhibitorHeld(); }));
}

// A sleep is recorded as it is announced, even in the middle of a long wait
// between probes: the outage and the session end at the announced moment,
// and only then is the sleep let go (the notice's hold dropped). The wake
// opens a new session at once; the first probe waits for the network.
TEST_F(MonitorTest, SleepIsRecordedBeforeItIsLetGoAndTheWakeOpensASessionAtOnce) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));  // online: the interval's wait begins

  // The sleep comes during the wait.
  std::atomic<bool> let_go{false};
  std::string sessions_when_let_go;
  auto hold = std::shared_ptr<int>(new int(0), [&](int* p) {
    delete p;
    sessions_when_let_go = Sessions();
    let_go = true;
  });
  power_->Fire(powermon::kPeSuspend, hold);
  hold.reset();
  ASSERT_TRUE(testing::Eventually([&] { return let_go.load(); }, 5s)) << "the sleep was never let go";
  EXPECT_EQ(sessions_when_let_go, "1|sleep");

  ASSERT_TRUE(clock_->WaitForTimers());  // the pause
  const int probes = server_.Requests();
  power_->Fire(powermon::kPeWakeUp);
  EXPECT_TRUE(testing::Eventually([&] { return Sessions() == "1|sleep;0|"; }, 5s)) << Sessions();
  ASSERT_TRUE(clock_->WaitForTimers());
  const auto after_wake = ConnMonitor::Timings{}.wait_after_wakeup;
  EXPECT_EQ(clock_->NextIn(), after_wake);
  clock_->Advance(after_wake - 1ms);
  ASSERT_TRUE(clock_->WaitForTimers());
  EXPECT_EQ(server_.Requests(), probes) << "probed before waitAfterWakeup";
  clock_->Advance(1ms);
  EXPECT_TRUE(RunUntil([&] { return server_.Requests() > probes; }, 0));
  Stop();
  EXPECT_EQ(Sessions(), "1|sleep;1|app_shutdown");
}

// The notice's time is the sleep's: the records end then, not when the
// monitor took the notice; but never before they began.
TEST_F(MonitorTest, SleepEndsTheRecordsAtTheAnnouncedTime) {
  server_.SetMode(Mode::k503);
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  ASSERT_EQ(Outages(), "0||4");
  clock_->Advance(3500ms);
  ASSERT_TRUE(clock_->WaitForTimers());
  const auto announced = clock_->StampNow().wall - 1s;
  power_->Events().NotifyAll(powermon::Notice{powermon::kPeSuspend, announced, nullptr});
  ASSERT_TRUE(testing::Eventually([&] { return Outages() == "1|sleep|4"; }, 5s)) << Outages();
  const auto at = utils::UnixSeconds(announced);
  const auto outage_end = std::stoll(Scalar("SELECT ended_at FROM outages"));
  EXPECT_LE(outage_end, at);
  EXPECT_GE(outage_end, at - 1);
  // The session's end is written right after the outage's.
  EXPECT_TRUE(testing::Eventually(
      [&] { return Scalar("SELECT ended_at FROM monitor_sessions WHERE id = 1") == std::to_string(outage_end); }, 5s))
      << Scalar("SELECT ended_at FROM monitor_sessions WHERE id = 1");

  // A notice that tells a moment before the new session began ends it at
  // its start.
  ASSERT_TRUE(RunUntil([&] { return Sessions() == "1|sleep;0|"; })) << Sessions();
  power_->Events().NotifyAll(powermon::Notice{powermon::kPeSuspend, clock_->StampNow().wall - 1h, nullptr});
  ASSERT_TRUE(testing::Eventually([&] { return Sessions() == "1|sleep;1|sleep"; }, 5s)) << Sessions();
  EXPECT_EQ(Scalar("SELECT ended_at - started_at FROM monitor_sessions WHERE id = 2"), "0");
}

// The wall clock stepped during an outage and the session, as a clock set
// by hand or by a time service does (the test's clock moves only the wall
// time): the stored lengths are the real ones, no record ends before it
// began, and the step is logged once.
class ClockStepTest : public MonitorTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(ClockStepTest, RecordsKeepTheirRealLength) {
  server_.SetMode(Mode::k503);
  const auto t0 = clock_->Now();
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  ASSERT_EQ(Outages(), "0||4");
  clock_->Advance(1200ms);
  clock_->StepWall(std::chrono::seconds(GetParam()));
  server_.SetMode(Mode::k204);
  ASSERT_TRUE(WaitStatuses(2));
  ASSERT_EQ(Outages(), "1|recovered|4");
  const auto lasted_ns = clock_->Now() - t0;
  Stop();
  const std::string lasted =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lasted_ns).count() + 1);
  EXPECT_EQ(Scalar("SELECT ended_at >= started_at AND duration_seconds = ended_at - started_at AND duration_seconds "
                   "BETWEEN 1 AND " + lasted + " FROM outages"),
            "1")
      << Scalar("SELECT started_at || '|' || ended_at || '|' || duration_seconds FROM outages");
  EXPECT_EQ(Scalar("SELECT ended_at - started_at BETWEEN 1 AND " + lasted + " FROM monitor_sessions"), "1")
      << Scalar("SELECT started_at || '|' || ended_at FROM monitor_sessions");
  EXPECT_EQ(Logged("Clock step detected."), 1);
  EXPECT_NE(LogSince().find("\"seconds\":" + std::to_string(GetParam()) + "}"), std::string::npos) << LogSince();
}

// Back two hours; forward a day.
INSTANTIATE_TEST_SUITE_P(Steps, ClockStepTest, ::testing::Values(-7200, 86400));

// A sleep and its wake published back to back, before the monitor has
// taken either: neither is lost, so the wake (not the pause's time limit,
// which no time passing can reach here) ends the pause.
TEST_F(MonitorTest, AWakeRightBehindTheSleepIsNotLost) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  power_->Fire(powermon::kPeSuspend);
  power_->Fire(powermon::kPeWakeUp);
  EXPECT_TRUE(testing::Eventually([&] { return Sessions() == "1|sleep;0|"; }, 5s)) << Sessions();
  ASSERT_TRUE(WaitStatuses(2));  // online again
}

TEST_F(MonitorTest, OtherPowerEventCountsAsAFailedProbe) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  power_->Fire(powermon::kPeUnknown);
  ASSERT_TRUE(WaitState(kStatePendingOffline));
  ASSERT_TRUE(WaitState(kStateOnline));
  EXPECT_EQ(Statuses().size(), 1u);
}

TEST_F(MonitorTest, ShutdownWhilePaused) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  power_->Fire(powermon::kPeSuspend);
  ASSERT_TRUE(testing::Eventually([&] { return Sessions() == "1|sleep"; }, 5s)) << Sessions();
  ASSERT_TRUE(clock_->WaitForTimers());
  Stop();
  EXPECT_EQ(Sessions(), "1|sleep;1|app_shutdown");
}

TEST_F(MonitorTest, ConfigurationChangeTakesTheNextProbe) {
  testing::FakeHttpServer other;
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  config::Config c = config::DefaultAppConfig();
  c.probe_urls = std::vector<std::string>{other.Url("/other")};
  c.monitor_interval = 0;
  monitor_->OnConfigUpdate(c);
  ASSERT_TRUE(RunUntil([&] { return !other.Heads().empty(); }, 1));
  EXPECT_TRUE(other.Heads()[0].starts_with("GET /other HTTP/1.1"));
  EXPECT_EQ(monitor_->MonitorInterval(), 1s);  // a stored 0 would probe without pause
  EXPECT_EQ(clock_->NextIn(), 1s);
}

TEST_F(MonitorTest, UnusableProbeURLsAreSkippedNotCountedAsFailures) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  config::Config c = config::DefaultAppConfig();
  c.monitor_interval = 0;
  c.probe_urls = std::vector<std::string>{"ftp://secure.test/generate_204"};
  const int before = server_.Requests();
  monitor_->OnConfigUpdate(c);
  // The interval, then the probe looks at the configuration each second.
  ASSERT_TRUE(RunTimers(1));
  EXPECT_EQ(clock_->NextIn(), 1s);
  ASSERT_TRUE(RunTimers(3));
  EXPECT_EQ(Statuses().size(), 1u);  // not judged offline
  EXPECT_EQ(diag_->runs, 0);
  EXPECT_LE(server_.Requests(), before + 1);
  // Each reason once for this configuration.
  EXPECT_EQ(LogLines("Probe URL is not supported; it is skipped."), 1);
  EXPECT_EQ(LogLines("No usable probe URL is configured; the connection is not checked."), 1);
  // A usable URL beside it brings the probes back.
  c.probe_urls = std::vector<std::string>{"ftp://secure.test/generate_204", server_.Url("/again")};
  monitor_->OnConfigUpdate(c);
  ASSERT_TRUE(RunUntil([&] {
    const auto heads = server_.Heads();
    return !heads.empty() && heads.back().starts_with("GET /again HTTP/1.1");
  }, 1));
  EXPECT_EQ(Outages(), "");
}

TEST_F(MonitorTest, UnparseableProbeURLWaitsUntilItIsCorrected) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  config::Config c = config::DefaultAppConfig();
  c.monitor_interval = 0;
  c.probe_urls = std::vector<std::string>{"http://%zz"};
  monitor_->OnConfigUpdate(c);
  ASSERT_TRUE(RunTimers(4));
  EXPECT_EQ(Statuses().size(), 1u);  // neither up nor down
  EXPECT_EQ(diag_->runs, 0);
  EXPECT_EQ(LogLines("Failed to parse ping URL."), 1);
  // The corrected list is probed at once.
  c.probe_urls = std::vector<std::string>{server_.Url("/fixed")};
  monitor_->OnConfigUpdate(c);
  ASSERT_TRUE(RunUntil([&] {
    const auto heads = server_.Heads();
    return !heads.empty() && heads.back().starts_with("GET /fixed HTTP/1.1");
  }, 1));
  EXPECT_EQ(Outages(), "");
}

// A database held by another program (support/exclusive_hold.h) for longer
// than the monitor's busy time-out.
class LockedDatabaseTest : public MonitorTest {
 protected:
  static constexpr auto kBusy = 50ms;
  void SetUp() override {
    MonitorTest::SetUp();
    if (IsSkipped()) return;
    // The monitor's statements give up on a lock after kBusy, not 5 s.
    (void)q_->Close();
    auto q = db::Query::New(ctx_, db::sqlite::FileUri(DbPath()), {.busy_timeout = kBusy});
    ASSERT_TRUE(q);
    q_ = *q;
  }
  // Lets two of the monitor's waits pass while the lock is held, so that
  // the writes are retried (and fail) at least once, seconds later than
  // they were first meant: an end written on a retry with the time of the
  // retry would differ from the real one.
  bool RetryWhileLocked() { return RunTimers(2); }
};

// The outage ends while the database is locked: the monitor goes online at
// once, and writes the end with its real time when the lock is gone. No
// outage stays open for the statistics or the next start's repair.
TEST_F(LockedDatabaseTest, OutageEndIsWrittenLaterWithItsRealTime) {
  server_.SetMode(Mode::k503);
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  ASSERT_EQ(Outages(), "0||4");
  std::int64_t ended_by = 0;
  {
    ExclusiveHold hold(DbPath());
    ASSERT_TRUE(hold.Ok());
    server_.SetMode(Mode::k204);
    ASSERT_TRUE(WaitStatuses(2));
    EXPECT_EQ(Statuses()[1], kOnlineHome);  // the status does not wait for the database
    ended_by = WallSeconds();
    EXPECT_EQ(Logged("Failed to EndOutage."), 1);
    ASSERT_TRUE(RetryWhileLocked());
  }
  ASSERT_TRUE(RunUntil([&] { return Outages() == "1|recovered|4"; })) << Outages();
  EXPECT_LE(std::stoll(Scalar("SELECT ended_at FROM outages")), ended_by);
  EXPECT_EQ(Scalar("SELECT duration_seconds = ended_at - started_at FROM outages"), "1");
  EXPECT_EQ(Logged("Failed to EndOutage."), 1);  // not once per retry
  EXPECT_EQ(Logged("Outage end written."), 1);
  Stop();
  EXPECT_EQ(Outages(), "1|recovered|4");
  EXPECT_EQ(Sessions(), "1|app_shutdown");
}

// The session ends with a sleep while the database is locked: it is
// written later with the time of the sleep, and the next session is written
// only then, never beside the open one.
TEST_F(LockedDatabaseTest, SessionEndIsWrittenLaterAndBeforeTheNextSession) {
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  const std::int64_t before = WallSeconds();
  std::int64_t woke = 0;
  {
    ExclusiveHold hold(DbPath());
    ASSERT_TRUE(hold.Ok());
    power_->Fire(powermon::kPeSuspend);  // the pause ends by its time limit
    ASSERT_TRUE(testing::Eventually([&] { return Logged("EndMonitorSession failed.") == 1; }, 5s));
    ASSERT_TRUE(clock_->WaitForTimers());  // the pause
    ASSERT_TRUE(RunTimers(1));
    woke = WallSeconds();
    ASSERT_TRUE(RetryWhileLocked());
  }
  ASSERT_TRUE(RunUntil([&] { return Sessions() == "1|sleep;0|"; })) << Sessions();
  EXPECT_LE(std::stoll(Scalar("SELECT ended_at FROM monitor_sessions WHERE id = 1")), before);
  // The new session began at the wake, during the lock: written late, it
  // keeps that time.
  EXPECT_EQ(std::stoll(Scalar("SELECT started_at FROM monitor_sessions WHERE id = 2")), woke);
  EXPECT_GT(woke, before);
  EXPECT_EQ(Logged("EndMonitorSession failed."), 1);
  Stop();
  EXPECT_EQ(Sessions(), "1|sleep;1|app_shutdown");
}

// An outage that begins and ends while the database is locked: its start
// is kept with its real time, network state and diagnosis, the statuses
// go out as usual, and once the lock is gone the start is written, then
// the end, each with its own time.
TEST_F(LockedDatabaseTest, OutageStartAndEndAreWrittenLaterWithTheirRealTimes) {
  diag_->released = false;
  StartMonitor();
  ASSERT_TRUE(WaitStatuses(1));
  server_.SetMode(Mode::k503);
  ASSERT_TRUE(RunUntil([&] { return diag_->runs == 1; }));
  std::int64_t began = 0;
  std::int64_t ended_by = 0;
  {
    ExclusiveHold hold(DbPath());
    ASSERT_TRUE(hold.Ok());
    began = WallSeconds();
    diag_->Release();
    ASSERT_TRUE(WaitStatuses(2));
    EXPECT_EQ(Statuses()[1], kOffline);
    EXPECT_EQ(Logged("Failed to StartOutage."), 1);
    server_.SetMode(Mode::k204);
    ASSERT_TRUE(WaitStatuses(3));
    EXPECT_EQ(Statuses()[2], kOnlineHome);
    ended_by = WallSeconds();
    ASSERT_TRUE(RetryWhileLocked());
  }
  ASSERT_TRUE(RunUntil([&] { return Outages() == "1|recovered|4"; })) << Outages();
  const auto started = std::stoll(Scalar("SELECT started_at FROM outages"));
  EXPECT_GE(started, began);
  EXPECT_LE(std::stoll(Scalar("SELECT ended_at FROM outages")), ended_by);
  EXPECT_EQ(Scalar("SELECT duration_seconds = ended_at - started_at AND ended_at >= started_at FROM outages"), "1");
  // The snapshot as it began, with the one at recovery (nothing changed: no cause).
  EXPECT_EQ(Scalar("SELECT network_state FROM outages"), netmon::StoredWithAfter(WiFi("Home"), WiFi("Home"), ""));
  EXPECT_EQ(Logged("Failed to StartOutage."), 1);  // not once per retry
  EXPECT_EQ(Logged("Outage start written."), 1);
  EXPECT_EQ(diag_->runs, 1);
}

// An outage that begins while the database stays locked through the stop
// is lost, and said so; the rows already there wait for the next start.
TEST_F(LockedDatabaseTest, ShutdownSaysWhatNeverReachedTheDatabase) {
  server_.SetMode(Mode::k503);
  diag_->released = false;
  ConnMonitor::Timings t;
  t.shutdown_write_limit = 3 * kBusy;
  StartMonitor(t);
  ASSERT_TRUE(RunUntil([&] { return diag_->runs == 1; }));
  {
    ExclusiveHold hold(DbPath());
    ASSERT_TRUE(hold.Ok());
    diag_->Release();
    ASSERT_TRUE(RunUntil([&] { return Logged("Failed to StartOutage.") == 1; }));
    Stop();
  }
  EXPECT_EQ(Logged("Records not written at shutdown are lost."), 1);
  EXPECT_NE(LogSince().find("\"outages\":1,\"sessions\":0"), std::string::npos) << LogSince();
  EXPECT_EQ(Outages(), "");
  EXPECT_EQ(Sessions(), "0|");
}

// A lock that outlasts the stop holds it for a bounded time only; the
// records stay open for the next start's repair.
TEST_F(LockedDatabaseTest, ShutdownGivesUpOnALockThatStays) {
  server_.SetMode(Mode::k503);
  ConnMonitor::Timings t;
  t.shutdown_write_limit = 3 * kBusy;
  StartMonitor(t);
  ASSERT_TRUE(WaitStatuses(1));
  {
    ExclusiveHold hold(DbPath());
    ASSERT_TRUE(hold.Ok());
    Stop();  // fails the test if the stop takes 10 s
    EXPECT_EQ(Logged("Record ends not written at shutdown; the next start closes the records."), 1);
  }
  EXPECT_EQ(Outages(), "0||4");
  EXPECT_EQ(Sessions(), "0|");
  EXPECT_EQ(Logged("Failed to EndOutage."), 1);
  EXPECT_EQ(Logged("EndMonitorSession failed."), 1);
}

TEST(ProbeRingTest, UsesTheURLsInTurnAndFollowsConfiguration) {
  auto m = NewMonitor({WithProbeUrls({"http://a/", "http://b/", "http://c/", "http://d/"})});
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    seen.push_back(m->ProbeUrlCurrent());
    m->ProbeUrlNext();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"http://a/", "http://b/", "http://c/", "http://d/", "http://a/"}));
  config::Config c;
  c.probe_urls = std::vector<std::string>{"http://x/"};
  m->OnConfigUpdate(c);
  EXPECT_EQ(m->ProbeUrlCurrent(), "http://x/");
  c.probe_urls = std::vector<std::string>{};
  m->OnConfigUpdate(c);
  EXPECT_EQ(m->ProbeUrlCurrent(), "");  // an empty list is allowed
}

}  // namespace
}  // namespace pulsevane::connmon
