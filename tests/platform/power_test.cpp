// The logind power watcher against a private dbus-daemon with a fake logind
// on it (support/fake_logind.h); never the machine's own system bus.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/power.h"
#include "support/fake_logind.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pulsevane::platform {
namespace {

using pulsevane::testing::FakeLogind;
using pulsevane::testing::ScopedEnv;
using pulsevane::testing::TempDir;

// Bound on anything that should happen at once; only a hang exceeds it.
constexpr auto kLimit = std::chrono::seconds(10);

// watchSystemPower on a thread of its own, with the events it handed on.
class RunningWatch {
 public:
  // `also` runs on the watching thread for each event, before it is
  // recorded.
  explicit RunningWatch(std::function<void(int)> also = {}) : watcher_(NewPowerWatcher()) {
    result_ = done_.get_future().share();
    thread_ = std::thread([this, also = std::move(also)] {
      done_.set_value(watcher_->watchSystemPower([this, &also](int event) {
        if (also) also(event);
        std::lock_guard lock(mu_);
        events_.push_back(event);
      }));
    });
  }
  ~RunningWatch() {
    watcher_->stopSystemPowerWatcher();
    if (result_.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the watch did not end after a stop";
      std::abort();  // joining would hang the whole run
    }
    thread_.join();
  }
  RunningWatch(const RunningWatch&) = delete;
  RunningWatch& operator=(const RunningWatch&) = delete;

  // The watch's result once it ended by itself; none if it did not.
  std::optional<int> Result() {
    if (result_.wait_for(kLimit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  std::optional<int> Stop() {
    watcher_->stopSystemPowerWatcher();
    return Result();
  }
  std::vector<int> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::unique_ptr<PowerWatcher> watcher_;
  std::promise<int> done_;
  std::shared_future<int> result_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> events_;
};

// A unix socket in a temporary directory that is bound and, as asked,
// listens without ever accepting, or accepts and hangs up at once.
class UnixEndpoint {
 public:
  enum class Kind { kBoundOnly, kSilent, kHangsUp };
  explicit UnixEndpoint(Kind kind) : path_(dir_.path() + "/bus") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (kind == Kind::kBoundOnly) return;
    EXPECT_EQ(::listen(fd_, 8), 0);
    if (kind == Kind::kHangsUp) {
      thread_ = std::thread([this] {
        while (!stop_) {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) continue;
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) ::close(c);
        }
      });
    }
  }
  ~UnixEndpoint() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  UnixEndpoint(const UnixEndpoint&) = delete;
  UnixEndpoint& operator=(const UnixEndpoint&) = delete;
  std::string address() const { return "unix:path=" + path_; }
  // Whether a client has connected (and, for kSilent, waits in the backlog).
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Held(const FakeLogind& fake) { return fake.InhibitorHeld(); }

TEST(PowerWatcherTest, SleepIsHandedOnWhileTheInhibitorHoldsThenReleased) {
  FakeLogind fake;
  ASSERT_TRUE(fake.ok());
  std::atomic<int> held_at_sleep{0};
  std::atomic<int> sleeps{0};
  RunningWatch watch([&](int event) {
    if (event != eventSleep) return;
    ++sleeps;
    if (fake.InhibitorHeld()) ++held_at_sleep;
  });
  ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
  const FakeLogind::InhibitArgs args = fake.LastInhibitArgs();
  EXPECT_EQ(args.what, "sleep");
  EXPECT_EQ(args.who, "PulseVane");
  EXPECT_FALSE(args.why.empty());
  EXPECT_EQ(args.mode, "delay");

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    fake.EmitPrepareForSleep(true);
    ASSERT_TRUE(fake.WaitFor([&] { return !Held(fake); })) << "the inhibitor outlived the sleep event";
    EXPECT_EQ(sleeps.load(), cycle);
    EXPECT_EQ(held_at_sleep.load(), cycle) << "released before the sleep was handed on";
    fake.EmitPrepareForSleep(false);
    ASSERT_TRUE(fake.WaitFor([&] { return Held(fake) && fake.InhibitCalls() == cycle + 1; }));
    EXPECT_EQ(fake.LastInhibitMode(), "delay");
  }
  EXPECT_EQ(watch.Events(), (std::vector<int>{eventSleep, eventWake, eventSleep, eventWake}));
  EXPECT_EQ(fake.InhibitorsHeld(), 1);
  EXPECT_EQ(fake.InhibitRequests(), 3);

  EXPECT_EQ(watch.Stop(), 0);
  // The last one may still have been on its way to the watcher.
  EXPECT_TRUE(fake.WaitFor([&] { return !Held(fake); })) << "a stopped watch still holds up sleeps";
}

TEST(PowerWatcherTest, UnreachableBusEndsWithOne) {
  struct Case {
    const char* name;
    std::optional<UnixEndpoint::Kind> endpoint;  // none: a path where nothing is
  };
  const Case cases[] = {
      {"no socket", std::nullopt},
      {"nobody listens", UnixEndpoint::Kind::kBoundOnly},
      {"hangs up at once", UnixEndpoint::Kind::kHangsUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UnixEndpoint> endpoint;
    std::string address = "unix:path=/nonexistent/pulsevane/system_bus_socket";
    if (c.endpoint) address = endpoint.emplace(*c.endpoint).address();
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    RunningWatch watch;
    EXPECT_EQ(watch.Result(), 1);
    EXPECT_TRUE(watch.Events().empty());
  }
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "not an address");
  RunningWatch watch;
  EXPECT_EQ(watch.Result(), 1);
}

TEST(PowerWatcherTest, StopBeforeTheWatchIsKept) {
  // Were the stop forgotten, the missing bus would end the watch with 1.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pulsevane/system_bus_socket");
  std::unique_ptr<PowerWatcher> watcher = NewPowerWatcher();
  watcher->stopSystemPowerWatcher();
  int calls = 0;
  EXPECT_EQ(watcher->watchSystemPower([&](int) { ++calls; }), 0);
  EXPECT_EQ(calls, 0);
}

TEST(PowerWatcherTest, StopEndsAWatchWhoseBusNeverAnswers) {
  UnixEndpoint silent(UnixEndpoint::Kind::kSilent);
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str());
  RunningWatch watch;
  ASSERT_TRUE(pulsevane::testing::Eventually([&] { return silent.Connected(); }, kLimit));
  EXPECT_EQ(watch.Stop(), 0);
}

TEST(PowerWatcherTest, StopEndsAWatchWhoseInhibitIsUnanswered) {
  FakeLogind fake;
  ASSERT_TRUE(fake.ok());
  fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kHold);
  RunningWatch watch;
  ASSERT_TRUE(fake.WaitFor([&] { return fake.InhibitRequests() == 1; }));
  EXPECT_EQ(watch.Stop(), 0);
}

TEST(PowerWatcherTest, BusGoneEndsWithTwoAndReleasesTheInhibitor) {
  FakeLogind fake;
  ASSERT_TRUE(fake.ok());
  RunningWatch watch;
  ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
  fake.KillBus();
  EXPECT_EQ(watch.Result(), 2);
  EXPECT_TRUE(fake.WaitFor([&] { return !Held(fake); }));
}

TEST(PowerWatcherTest, SignalsFromOthersThanLogindAreIgnored) {
  for (const bool addressed : {false, true}) {
    SCOPED_TRACE(addressed ? "addressed to the watcher" : "broadcast");
    FakeLogind fake;
    ASSERT_TRUE(fake.ok());
    RunningWatch watch;
    ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
    fake.EmitPrepareForSleepAsImpostor(true, addressed ? fake.LastInhibitCaller() : "");
    // The genuine wake is routed after the impostor's sleep.
    fake.EmitPrepareForSleep(false);
    ASSERT_TRUE(fake.WaitFor([&] { return !watch.Events().empty(); }));
    EXPECT_EQ(watch.Events(), std::vector<int>{eventWake});
    EXPECT_TRUE(fake.InhibitorHeld());
    EXPECT_EQ(fake.InhibitRequests(), 1);
  }
}

TEST(PowerWatcherTest, RefusedInhibitorLeavesEventsFlowingAndIsAskedForAtWake) {
  FakeLogind fake;
  ASSERT_TRUE(fake.ok());
  fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kRefuse);
  RunningWatch watch;
  ASSERT_TRUE(fake.WaitFor([&] { return fake.InhibitCalls() == 1; }));
  fake.EmitPrepareForSleep(true);
  ASSERT_TRUE(fake.WaitFor([&] { return watch.Events().size() == 1; }));
  fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kGrant);
  fake.EmitPrepareForSleep(false);
  ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
  EXPECT_EQ(fake.InhibitCalls(), 2);
  EXPECT_EQ(watch.Events(), (std::vector<int>{eventSleep, eventWake}));
}

TEST(PowerWatcherTest, InhibitorGrantedLateFollowsTheSleep) {
  for (const bool during_sleep : {true, false}) {
    SCOPED_TRACE(during_sleep ? "granted during the sleep" : "granted after the wake");
    FakeLogind fake;
    ASSERT_TRUE(fake.ok());
    fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kHold);
    RunningWatch watch;
    ASSERT_TRUE(fake.WaitFor([&] { return fake.InhibitRequests() == 1; }));
    fake.EmitPrepareForSleep(true);
    ASSERT_TRUE(fake.WaitFor([&] { return watch.Events().size() == 1; }));
    if (!during_sleep) {
      fake.EmitPrepareForSleep(false);
      ASSERT_TRUE(fake.WaitFor([&] { return watch.Events().size() == 2; }));
    }
    fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kGrant);
    fake.AnswerHeldInhibits();
    ASSERT_EQ(fake.InhibitCalls(), 1);
    if (during_sleep) {
      EXPECT_TRUE(fake.WaitFor([&] { return !Held(fake); })) << "an inhibitor granted late holds up the sleep";
      fake.EmitPrepareForSleep(false);
    }
    ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
    // One more night: whatever was asked for on the way has arrived by now.
    fake.EmitPrepareForSleep(true);
    ASSERT_TRUE(fake.WaitFor([&] { return !Held(fake); }));
    fake.EmitPrepareForSleep(false);
    ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
    // During the sleep: the first call, the one at the first wake, the one at
    // the second. After the wake: the first call was still under way at the
    // first wake, so none was added then.
    EXPECT_EQ(fake.InhibitRequests(), during_sleep ? 3 : 2);
    EXPECT_EQ(fake.InhibitorsHeld(), 1);
    EXPECT_EQ(watch.Events(), (std::vector<int>{eventSleep, eventWake, eventSleep, eventWake}));
  }
}

TEST(PowerWatcherTest, FollowsLogindAcrossARestart) {
  for (const bool held_before : {true, false}) {
    SCOPED_TRACE(held_before ? "inhibitor held" : "inhibitor refused before the restart");
    FakeLogind fake;
    ASSERT_TRUE(fake.ok());
    if (!held_before) fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kRefuse);
    RunningWatch watch;
    ASSERT_TRUE(fake.WaitFor([&] { return fake.InhibitCalls() == 1; }));
    fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kGrant);
    fake.RestartLogind();
    // A watcher without an inhibitor asks the new logind at once; one with
    // an inhibitor keeps it.
    ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
    // Signals now come from the new owner of the name.
    fake.EmitPrepareForSleep(true);
    ASSERT_TRUE(fake.WaitFor([&] { return !Held(fake); }));
    EXPECT_EQ(watch.Events(), std::vector<int>{eventSleep});
    EXPECT_EQ(fake.InhibitRequests(), held_before ? 1 : 2);
  }
}

}  // namespace
}  // namespace pulsevane::platform
