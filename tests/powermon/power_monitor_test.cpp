#include "powermon/power_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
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

  int watchSystemPower(const std::function<void(int)>& goPowerEvent) override {
    std::unique_lock lock(s_->mu);
    while (s_->end_code == 0 && !s_->stopped) {
      s_->cv.wait(lock, [&] { return s_->stopped || !s_->pending.empty(); });
      while (!s_->pending.empty()) {
        goPowerEvent(s_->pending.front());
        s_->pending.pop_front();
      }
    }
    s_->returned = true;
    return s_->end_code;
  }
  void stopSystemPowerWatcher() override {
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
    monitor_ = New([s = script_] { return std::make_unique<ScriptedWatcher>(s); });
    sub_ = monitor_->Events().Subscribe(false);
  }
  void Start() { loop_.Start(monitor_->Start(loop_.ctx())); }
  std::optional<PowerEvent> Next(std::chrono::milliseconds limit) { return testing::NextValue(*sub_, limit); }

  std::shared_ptr<ScriptedWatcher::Script> script_ = std::make_shared<ScriptedWatcher::Script>();
  std::shared_ptr<PowerMon> monitor_;
  comm::Broadcaster<PowerEvent>::Subscription sub_;
  testing::LoopThread loop_;  // last: the loop ends before what it uses goes
};

TEST_F(PowerMonTest, SleepThenWakeArePublishedInOrder) {
  Start();
  script_->Send(platform::eventSleep);
  EXPECT_EQ(Next(5s), PESuspend);
  script_->Send(platform::eventWake);
  EXPECT_EQ(Next(5s), PEWakeUp);
  script_->Send(42);
  EXPECT_EQ(Next(5s), PEUnknown);
  loop_.Cancel();
  ASSERT_TRUE(loop_.Ended());
  std::lock_guard lock(script_->mu);
  EXPECT_TRUE(script_->returned);
}

TEST_F(PowerMonTest, AWatcherThatCannotStartEndsTheMonitor) {
  script_->end_code = 1;
  Start();
  ASSERT_TRUE(loop_.Ended());
  EXPECT_FALSE(Next(50ms).has_value());
}

TEST_F(PowerMonTest, AStopBeforeTheStartIsNotLost) {
  loop_.Cancel();
  Start();
  ASSERT_TRUE(loop_.Ended());
}

TEST(PowerEventTest, Texts) {
  EXPECT_EQ(String(PEUnknown), "Unknown");
  EXPECT_EQ(String(PESuspend), "Suspend");
  EXPECT_EQ(String(PEWakeUp), "WakeUP");
  EXPECT_EQ(String(static_cast<PowerEvent>(9)), "Power event is not handled");
}

}  // namespace
}  // namespace pulsevane::powermon
