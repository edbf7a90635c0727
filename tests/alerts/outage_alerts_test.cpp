// Desktop notifications of outages, driven by the monitor's outage events
// on a clock the test moves: when a loss is told, that the recovery takes
// its place, and what is never told.

#include "alerts/outage_alerts.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <vector>

#include "support/loop_thread.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/locations.h"

namespace pulsevane::alerts {
namespace {

using namespace std::chrono_literals;
using records::OutageEvent;

// Records what would have been shown; answers like a notification server.
class FakeNotifier final : public platform::DesktopNotifier {
 public:
  struct Call {
    std::string summary, body;
    std::uint32_t replaces = 0;
  };
  utils::Result<std::uint32_t> Show(const std::string& app_name, const std::string& summary, const std::string& body,
                                    std::uint32_t replaces, std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(app_name, "PulseVane");
    EXPECT_EQ(limit, kShowLimit);
    ++attempts_;
    if (broken_) return utils::Fail(platform::kErrNoNotificationServer);
    calls_.push_back({summary, body, replaces});
    return replaces != 0 ? replaces : next_id_++;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  void Break(bool broken) {
    std::lock_guard lock(mu_);
    broken_ = broken;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::uint32_t next_id_ = 7;
  int attempts_ = 0;
  bool broken_ = false;
};

class OutageAlertsTest : public ::testing::Test {
 protected:
  void Start(AlertSettings s = {}) {
    alerts_->Configure(s);
    loop_.Start(alerts_->Run(loop_.Ctx(), events_));
    // Subscribed before the first event is published.
    ASSERT_TRUE(testing::Eventually([&] { return events_.SubscriberCount() == 1; }, 5000ms));
  }
  // An outage that started now with `diag`, and its end `length` later.
  void Lost(records::DiagStatus diag = records::kDiagStatusDnsFailed) {
    started_ = utils::Time(std::chrono::seconds(1'800'000'000));
    OutageEvent e;
    e.kind = OutageEvent::kStarted;
    e.started_at = started_;
    e.diagnostics = diag;
    events_.NotifyAll(e);
  }
  void Ended(std::chrono::seconds length, std::string_view reason = records::kEndReasonRecovered) {
    OutageEvent e;
    e.kind = OutageEvent::kEnded;
    e.started_at = started_;
    e.ended_at = started_ + length;
    e.end_reason = std::string(reason);
    events_.NotifyAll(e);
  }
  // How many records of the log carry `msg`.
  static int LogLines(const std::string& msg) {
    return testing::Logged(testing::ReadFile(utils::FullLogFileName()), msg);
  }
  bool CallsReach(std::size_t n) {
    return testing::Eventually([&] { return notifier_->Calls().size() >= n; }, 5000ms);
  }
  // Waits until the alerts wait for the loss's time, then lets it pass.
  bool LossTimePasses(std::chrono::seconds expected) {
    if (!clock_->WaitForTimers()) return false;
    EXPECT_EQ(clock_->NextIn(), std::optional<testing::ManualClock::Duration>(expected));
    return clock_->AdvanceToNext();
  }

  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<OutageAlerts> alerts_ = std::make_shared<OutageAlerts>(notifier_, clock_, pool_.get_executor());
  comm::Broadcaster<OutageEvent> events_{false};
  utils::Time started_{};
  testing::LoopThread loop_;  // last: the loop ends before what it uses goes
};

TEST_F(OutageAlertsTest, LossAfterItsTimeThenTheRecoveryTakesItsPlace) {
  Start();
  Lost(records::kDiagStatusDnsFailed);
  ASSERT_TRUE(LossTimePasses(30s));
  ASSERT_TRUE(CallsReach(1));
  Ended(252s);
  ASSERT_TRUE(CallsReach(2));
  const auto first = notifier_->Calls();
  EXPECT_EQ(first[0].summary, "Internet connection lost — DNS failure");
  EXPECT_EQ(first[0].body, records::LongStringForLanguage(records::kDiagStatusDnsFailed, "en"));
  EXPECT_EQ(first[0].replaces, 0u);
  EXPECT_EQ(first[1].summary, "Back online after 4 min 12 s");
  EXPECT_EQ(first[1].replaces, 7u) << "the recovery replaces the loss";

  // A flapping connection: every later bubble replaces the one before.
  for (std::size_t i = 0; i < 3; ++i) {
    Lost();
    ASSERT_TRUE(LossTimePasses(30s));
    ASSERT_TRUE(CallsReach(3 + 2 * i));
    Ended(40s);
    ASSERT_TRUE(CallsReach(4 + 2 * i));
  }
  const auto calls = notifier_->Calls();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].replaces, 7u) << i << ": " << calls[i].summary;
}

// What is never told: an outage shorter than the setting (nor its end), the
// end of an outage that a sleep or the stop ended, anything while switched
// off. The next long outage is then the first thing shown.
TEST_F(OutageAlertsTest, ShortOutagesSleepsAndSwitchedOffTellNothing) {
  Start();
  Lost();
  ASSERT_TRUE(clock_->WaitForTimers());
  clock_->Advance(29s);
  Ended(29s);  // back before its time: nothing, now or later
  ASSERT_TRUE(testing::Eventually([&] { return !clock_->NextIn(); }, 5000ms));
  clock_->Advance(60s);

  Lost(records::kDiagCaptivePortal);
  ASSERT_TRUE(LossTimePasses(30s));
  ASSERT_TRUE(CallsReach(1));
  Ended(3600s, records::kEndReasonSleep);

  alerts_->Configure({.enabled = false});
  Lost();
  ASSERT_TRUE(LossTimePasses(30s));
  Ended(100s);

  // Switched on again only once the next outage waits for its time, so
  // that the one before was decided while switched off.
  Lost(records::kDiagLocalNetworkFailure);
  ASSERT_TRUE(clock_->WaitForTimers());
  alerts_->Configure({});
  ASSERT_TRUE(clock_->AdvanceToNext());
  ASSERT_TRUE(CallsReach(2));
  const auto calls = notifier_->Calls();
  EXPECT_EQ(calls[0].summary, "Internet connection lost — Captive portal") << "the sleep's end said nothing";
  EXPECT_EQ(calls[1].summary.rfind("Internet connection lost — ", 0), 0u) << calls[1].summary;
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(OutageAlertsTest, ZeroTellsEveryOutageAtOnceInGerman) {
  Start({.enabled = true, .min_duration = 0s, .language = "de"});
  Lost(records::kDiagStatusDnsFailed);
  ASSERT_TRUE(CallsReach(1));
  Ended(5s);
  ASSERT_TRUE(CallsReach(2));
  const auto calls = notifier_->Calls();
  EXPECT_EQ(calls[0].summary, "Internetverbindung verloren — DNS-Fehler");
  EXPECT_EQ(calls[1].summary, "Wieder online nach 5 s");
}

// A desktop without notifications: tried at each outage, logged once, and
// the bubbles come again once it has them.
TEST_F(OutageAlertsTest, ADesktopWithoutNotificationsIsLoggedOnce) {
  notifier_->Break(true);
  Start({.enabled = true, .min_duration = 0s});
  for (int i = 0; i < 3; ++i) {
    Lost();
    ASSERT_TRUE(testing::Eventually([&] { return notifier_->Attempts() == i + 1; }, 5000ms));
    Ended(50s);
  }
  // Losses only: no recovery is told for a loss that was not shown.
  Lost();
  ASSERT_TRUE(testing::Eventually([&] { return notifier_->Attempts() == 4; }, 5000ms));
  EXPECT_EQ(LogLines("Desktop notification not shown; later ones are tried without a word."), 1);
  Ended(50s);
  notifier_->Break(false);
  Lost();
  ASSERT_TRUE(CallsReach(1));
  EXPECT_EQ(notifier_->Attempts(), 5);
  EXPECT_EQ(notifier_->Calls()[0].replaces, 0u);
}

TEST(DurationTextTest, Table) {
  const std::pair<std::chrono::seconds, const char*> cases[] = {
      {0s, "0 s"},         {45s, "45 s"},          {60s, "1 min"},       {252s, "4 min 12 s"},
      {3599s, "59 min 59 s"}, {3600s, "1 h"},      {7500s, "2 h 5 min"}, {90061s, "25 h 1 min"},
      {-5s, "0 s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want) << d.count();
}

}  // namespace
}  // namespace pulsevane::alerts
