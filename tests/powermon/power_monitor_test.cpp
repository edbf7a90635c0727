#include "powermon/power_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>

#include "support/loop_thread.h"
#include <future>
#include <mutex>
#include <thread>

namespace pulsevane::powermon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A watcher that sends the events the test hands it, from its own thread,
// and blocks like the real one until stopped.
class ScriptedWatcher final : public platform::PowerWatcher {
 public:
  struct Script {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> pending;
    int end_code = 0;  // not 0: end with it at once
    bool stopped = false;
    bool returned = false;

    void Send(int e) {
      std::lock_guard lock(mu);
      pending.push_back(e);
      cv.notify_all();
    }
  };
  explicit ScriptedWatcher(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  int WatchSystemPower(const std::function<void(platform::PowerNotice)>& go_power_event) override {
    std::unique_lock lock(s_->mu);
    while (s_->end_code == 0 && !s_->stopped) {
      s_->cv.wait(lock, [&] { return s_->stopped || !s_->pending.empty(); });
      while (!s_->pending.empty()) {
        go_power_event(platform::PowerNotice{s_->pending.front(), std::chrono::system_clock::now(), nullptr});
        s_->pending.pop_front();
      }
    }
    s_->returned = true;
    return s_->end_code;
  }
  void StopSystemPowerWatcher() override {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Script> s_;
};

class PowerMonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_ = New([s = script_] { return std::make_unique<ScriptedWatcher>(s); }, Clock());
    sub_ = monitor_->Events().Subscribe(false, 8);
  }
  void Start() { loop_.Start(monitor_->Start(loop_.Ctx())); }
  std::optional<Notice> NextNotice(std::chrono::milliseconds limit) { return testing::NextValue(*sub_, limit); }
  std::optional<PowerEvent> Next(std::chrono::milliseconds limit) {
    auto n = NextNotice(limit);
    if (!n) return std::nullopt;
    return n->event;
  }

  // The clocks the look for unannounced sleeps reads: the test moves them.
  struct Clocks {
    std::atomic<std::int64_t> suspended_s{100};
    std::atomic<std::int64_t> wall_s{1'700'000'000};
  };
  UnannouncedSleep Clock() {
    UnannouncedSleep u;
    u.suspended = [c = clocks_] { return std::chrono::nanoseconds(std::chrono::seconds(c->suspended_s.load())); };
    u.now = [c = clocks_] { return utils::Time(std::chrono::seconds(c->wall_s.load())); };
    u.look_every = 20ms;
    return u;
  }

  std::shared_ptr<Clocks> clocks_ = std::make_shared<Clocks>();
  std::shared_ptr<ScriptedWatcher::Script> script_ = std::make_shared<ScriptedWatcher::Script>();
  std::shared_ptr<PowerMon> monitor_;
  comm::Broadcaster<Notice>::Subscription sub_;
  testing::LoopThread loop_;  // last: the loop ends before what it uses goes
};

TEST_F(PowerMonTest, SleepThenWakeArePublishedInOrder) {
  Start();
  script_->Send(platform::kEventSleep);
  EXPECT_EQ(Next(5s), kPeSuspend);
  script_->Send(platform::kEventWake);
  EXPECT_EQ(Next(5s), kPeWakeUp);
  script_->Send(42);
  EXPECT_EQ(Next(5s), kPeUnknown);
  loop_.Cancel();
  ASSERT_TRUE(loop_.Ended());
  std::lock_guard lock(script_->mu);
  EXPECT_TRUE(script_->returned);
}

// Without a watcher (no logind, no system bus) a sleep still shows: the
// suspended time jumps between two looks. It is published as a wake at the
// look after the jump and a sleep the jump's length before it (the look
// falls due as the system wakes, so the awake time since the last look was
// before the sleep); a jump of 10 s or less is not a sleep.
TEST_F(PowerMonTest, ASleepNobodyAnnouncedIsFoundByTheSuspendedTime) {
  script_->end_code = 1;  // the watcher cannot start
  Start();
  EXPECT_FALSE(loop_.Ended(std::chrono::seconds(0)));
  std::this_thread::sleep_for(100ms);  // a few looks
  clocks_->suspended_s += 10;
  clocks_->wall_s += 10;
  EXPECT_FALSE(Next(200ms).has_value());
  // 7 s awake after the last look, then an hour asleep.
  const std::int64_t asleep_at = clocks_->wall_s.load() + 7;
  clocks_->suspended_s += 3600;
  clocks_->wall_s += 3607;
  auto sleep = NextNotice(5s);
  ASSERT_TRUE(sleep);
  EXPECT_EQ(sleep->event, kPeSuspend);
  EXPECT_EQ(sleep->at, utils::Time(std::chrono::seconds(asleep_at)));
  EXPECT_FALSE(sleep->hold);
  auto wake = NextNotice(5s);
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->event, kPeWakeUp);
  EXPECT_EQ(wake->at, utils::Time(std::chrono::seconds(asleep_at + 3600)));
  EXPECT_FALSE(Next(200ms).has_value());
  loop_.Cancel();
  ASSERT_TRUE(loop_.Ended());
}

// A sleep the watcher announced is not told twice when the suspended time
// shows it too.
TEST_F(PowerMonTest, AnAnnouncedSleepIsNotToldAgain) {
  Start();
  script_->Send(platform::kEventSleep);
  EXPECT_EQ(Next(5s), kPeSuspend);
  clocks_->suspended_s += 3600;
  clocks_->wall_s += 3600;
  std::this_thread::sleep_for(100ms);  // looks that see the jump
  script_->Send(platform::kEventWake);
  EXPECT_EQ(Next(5s), kPeWakeUp);
  EXPECT_FALSE(Next(200ms).has_value());
}

TEST_F(PowerMonTest, AStopBeforeTheStartIsNotLost) {
  loop_.Cancel();
  Start();
  ASSERT_TRUE(loop_.Ended());
}

TEST(PowerEventTest, Texts) {
  EXPECT_EQ(String(kPeUnknown), "Unknown");
  EXPECT_EQ(String(kPeSuspend), "Suspend");
  EXPECT_EQ(String(kPeWakeUp), "WakeUP");
  EXPECT_EQ(String(static_cast<PowerEvent>(9)), "Power event is not handled");
}

}  // namespace
}  // namespace pulsevane::powermon
