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

// WatchSystemPower on a thread of its own, with the events it handed on.
class RunningWatch {
 public:
  // `also` runs on the watching thread for each notice, before it is
  // recorded. With keep_holds the sleeps' holds are kept until DropHolds,
  // as a monitor that has not yet recorded the sleep does; otherwise they go
  // at once.
  explicit RunningWatch(std::function<void(const PowerNotice&)> also = {}, bool keep_holds = false)
      : watcher_(NewPowerWatcher()) {
    result_ = done_.get_future().share();
    thread_ = std::thread([this, also = std::move(also), keep_holds] {
      done_.set_value(watcher_->WatchSystemPower([this, &also, keep_holds](PowerNotice n) {
        if (also) also(n);
        std::lock_guard lock(mu_);
        events_.push_back(n.event);
        times_.push_back(n.at);
        if (keep_holds && n.hold) holds_.push_back(std::move(n.hold));
      }));
    });
  }
  ~RunningWatch() {
    watcher_->StopSystemPowerWatcher();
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
    watcher_->StopSystemPowerWatcher();
    return Result();
  }
  std::vector<int> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::chrono::system_clock::time_point> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  // Lets go of the kept holds (from the test's thread, as a monitor would).
  void DropHolds() {
    std::vector<std::shared_ptr<void>> holds;
    {
      std::lock_guard lock(mu_);
      holds.swap(holds_);
    }
  }

 private:
  std::unique_ptr<PowerWatcher> watcher_;
  std::promise<int> done_;
  std::shared_future<int> result_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> events_;
  std::vector<std::chrono::system_clock::time_point> times_;
  std::vector<std::shared_ptr<void>> holds_;
};

// A unix socket in a temporary directory that is bound and, as asked,
// listens without ever accepting, or accepts and hangs up at once.
class UnixEndpoint {
 public:
  enum class Kind { kBoundOnly, kSilent, kHangsUp };
  explicit UnixEndpoint(Kind kind) : path_(dir_.Path() + "/bus") {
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
  std::string Address() const { return "unix:path=" + path_; }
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
  ASSERT_TRUE(fake.Ok());
  std::atomic<int> held_at_sleep{0};
  std::atomic<int> sleeps{0};
  RunningWatch watch([&](const PowerNotice& n) {
    if (n.event != kEventSleep) return;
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
  EXPECT_EQ(watch.Events(), (std::vector<int>{kEventSleep, kEventWake, kEventSleep, kEventWake}));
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
    if (c.endpoint) address = endpoint.emplace(*c.endpoint).Address();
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
  watcher->StopSystemPowerWatcher();
  int calls = 0;
  EXPECT_EQ(watcher->WatchSystemPower([&](PowerNotice) { ++calls; }), 0);
  EXPECT_EQ(calls, 0);
}

TEST(PowerWatcherTest, StopEndsAWatchWhoseBusNeverAnswers) {
  UnixEndpoint silent(UnixEndpoint::Kind::kSilent);
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", silent.Address().c_str());
  RunningWatch watch;
  ASSERT_TRUE(pulsevane::testing::Eventually([&] { return silent.Connected(); }, kLimit));
  EXPECT_EQ(watch.Stop(), 0);
}

TEST(PowerWatcherTest, StopEndsAWatchWhoseInhibitIsUnanswered) {
  FakeLogind fake;
  ASSERT_TRUE(fake.Ok());
  fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kHold);
  RunningWatch watch;
  ASSERT_TRUE(fake.WaitFor([&] { return fake.InhibitRequests() == 1; }));
  EXPECT_EQ(watch.Stop(), 0);
}

TEST(PowerWatcherTest, BusGoneEndsWithTwoAndReleasesTheInhibitor) {
  FakeLogind fake;
  ASSERT_TRUE(fake.Ok());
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
    ASSERT_TRUE(fake.Ok());
    RunningWatch watch;
    ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
    fake.EmitPrepareForSleepAsImpostor(true, addressed ? fake.LastInhibitCaller() : "");
    // The genuine wake is routed after the impostor's sleep.
    fake.EmitPrepareForSleep(false);
    ASSERT_TRUE(fake.WaitFor([&] { return !watch.Events().empty(); }));
    EXPECT_EQ(watch.Events(), std::vector<int>{kEventWake});
    EXPECT_TRUE(fake.InhibitorHeld());
    EXPECT_EQ(fake.InhibitRequests(), 1);
  }
}

TEST(PowerWatcherTest, RefusedInhibitorLeavesEventsFlowingAndIsAskedForAtWake) {
  FakeLogind fake;
  ASSERT_TRUE(fake.Ok());
  fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kRefuse);
  RunningWatch watch;
  ASSERT_TRUE(fake.WaitFor([&] { return fake.InhibitCalls() == 1; }));
  fake.EmitPrepareForSleep(true);
  ASSERT_TRUE(fake.WaitFor([&] { return watch.Events().size() == 1; }));
  fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kGrant);
  fake.EmitPrepareForSleep(false);
  ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
  EXPECT_EQ(fake.InhibitCalls(), 2);
  EXPECT_EQ(watch.Events(), (std::vector<int>{kEventSleep, kEventWake}));
}

TEST(PowerWatcherTest, InhibitorGrantedLateFollowsTheSleep) {
  for (const bool during_sleep : {true, false}) {
    SCOPED_TRACE(during_sleep ? "granted during the sleep" : "granted after the wake");
    FakeLogind fake;
    ASSERT_TRUE(fake.Ok());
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
    EXPECT_EQ(watch.Events(), (std::vector<int>{kEventSleep, kEventWake, kEventSleep, kEventWake}));
  }
}

TEST(PowerWatcherTest, FollowsLogindAcrossARestart) {
  for (const bool held_before : {true, false}) {
    SCOPED_TRACE(held_before ? "inhibitor held" : "inhibitor refused before the restart");
    FakeLogind fake;
    ASSERT_TRUE(fake.Ok());
    if (!held_before) fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kRefuse);
    RunningWatch watch;
    ASSERT_TRUE(fake.WaitFor([&] { return fake.InhibitCalls() == 1; }));
    fake.SetInhibitAnswer(FakeLogind::InhibitAnswer::kGrant);
    fake.RestartLogind();
    // The new logind is asked for an inhibitor of its own at once; the old
    // owner's goes once it is granted.
    ASSERT_TRUE(fake.WaitFor([&] { return fake.InhibitRequests() == 2 && fake.InhibitorsHeld() == 1; }))
        << fake.InhibitRequests() << " requests, " << fake.InhibitorsHeld() << " held";
    // Signals now come from the new owner of the name.
    fake.EmitPrepareForSleep(true);
    ASSERT_TRUE(fake.WaitFor([&] { return !Held(fake); }));
    EXPECT_EQ(watch.Events(), std::vector<int>{kEventSleep});
    EXPECT_EQ(fake.InhibitRequests(), 2);
    EXPECT_EQ(fake.DelayMaxReads(), 2);  // the new owner's limit is read too
  }
}

// The sleep waits for its record: the inhibitor stays while the notice's
// hold lives and goes as soon as it is dropped, or, when the record never
// comes, a little before logind's own limit (read from logind) runs out.
TEST(PowerWatcherTest, SleepWaitsForItsRecordWithinLogindsLimit) {
  FakeLogind fake;
  ASSERT_TRUE(fake.Ok());
  fake.SetInhibitDelayMax(std::chrono::milliseconds(2000));
  RunningWatch watch({}, /*keep_holds=*/true);
  ASSERT_TRUE(fake.WaitFor([&] { return Held(fake) && fake.DelayMaxReads() == 1; }));

  // Recorded after 300 ms: released then, not before.
  const auto before = std::chrono::system_clock::now();
  fake.EmitPrepareForSleep(true);
  ASSERT_TRUE(fake.WaitFor([&] { return watch.Events().size() == 1; }));
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(watch.Times().size(), 1u);
  EXPECT_GE(watch.Times()[0], before);
  EXPECT_LE(watch.Times()[0], after);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Held(fake)) << "let go before the sleep was recorded";
  watch.DropHolds();
  EXPECT_TRUE(fake.WaitFor([&] { return !Held(fake); }, std::chrono::seconds(1)));
  fake.EmitPrepareForSleep(false);
  ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));

  // Never recorded: let go within logind's 2 s.
  const auto announced = std::chrono::steady_clock::now();
  fake.EmitPrepareForSleep(true);
  ASSERT_TRUE(fake.WaitFor([&] { return !Held(fake); }));
  const auto held_for = std::chrono::steady_clock::now() - announced;
  EXPECT_GE(held_for, std::chrono::milliseconds(1200));
  EXPECT_LT(held_for, std::chrono::milliseconds(2000));
  // The late hold changes nothing any more.
  watch.DropHolds();
  fake.EmitPrepareForSleep(false);
  ASSERT_TRUE(fake.WaitFor([&] { return Held(fake); }));
  EXPECT_EQ(watch.Events(), (std::vector<int>{kEventSleep, kEventWake, kEventSleep, kEventWake}));
}

// The sleep-aware timer: readable once its time has passed, not before; a
// new arming replaces the old one and clears an expiry nobody waited for.
// (That it fires as the system wakes from a sleep longer than its time is
// the kernel's boot clock and cannot be shown without sleeping.)
TEST(SleepTimerTest, FiresAfterItsTimeAndReArmingReplacesIt) {
  using namespace std::chrono_literals;
  auto fd = OpenSleepTimer();
  ASSERT_TRUE(fd) << fd.error().message();
  const auto readable = [&](int wait_ms) {
    pollfd p{fd->Get(), POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
  };
  EXPECT_FALSE(readable(0)) << "not armed yet";

  ASSERT_FALSE(ArmSleepTimer(fd->Get(), 30ms));
  EXPECT_FALSE(readable(0));
  EXPECT_TRUE(readable(5000));

  // Fired and not read: arming again clears it, and a later time holds.
  ASSERT_FALSE(ArmSleepTimer(fd->Get(), 1h));
  EXPECT_FALSE(readable(50));
  // A nearer time replaces the far one.
  ASSERT_FALSE(ArmSleepTimer(fd->Get(), 10ms));
  EXPECT_TRUE(readable(5000));
  // Zero still fires (it is not taken as "disarm").
  ASSERT_FALSE(ArmSleepTimer(fd->Get(), 0ns));
  EXPECT_TRUE(readable(5000));

  EXPECT_TRUE(ArmSleepTimer(-1, 1s)) << "a bad descriptor is an error";
}

}  // namespace
}  // namespace pulsevane::platform
