#include "powermon/power_monitor.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "comm/watcher_thread.h"
#include "utils/logger.h"

namespace pulsevane::powermon {

namespace asio = boost::asio;

namespace {

const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

// How long a stopped watcher may take to report its end.
constexpr auto kWatcherStopLimit = std::chrono::seconds(5);

PowerEvent FromCode(int code) {
  switch (code) {
    case platform::kEventSleep:
      return kPeSuspend;
    case platform::kEventWake:
      return kPeWakeUp;
    default:
      return kPeUnknown;
  }
}

}  // namespace

std::string_view String(PowerEvent e) {
  switch (e) {
    case kPeUnknown:
      return "Unknown";
    case kPeSuspend:
      return "Suspend";
    case kPeWakeUp:
      return "WakeUP";
  }
  return "Power event is not handled";
}

namespace {

// When the next look is due: a timer of the clock that runs on in sleep,
// waited on by the event loop, so a look due during a sleep happens as the
// system wakes. Without one (the system would not make it) the looks fall
// back to a deadline of the monotonic clock, which waits out its time awake.
class LookTimer {
 public:
  explicit LookTimer(const asio::any_io_executor& ex) {
    auto fd = platform::OpenSleepTimer();
    if (!fd) {
      Log().Warn("No sleep-aware timer; sleeps nobody announced are found late.", {{"error", fd.error().message()}});
      return;
    }
    desc_.emplace(ex, fd->Get());
    fd->Release();  // the descriptor owns it now
  }
  ~LookTimer() {
    // Ends a wait in progress; its handler holds only the shared flag.
    if (desc_) {
      boost::system::error_code ec;
      desc_->close(ec);
    }
  }
  LookTimer(const LookTimer&) = delete;
  LookTimer& operator=(const LookTimer&) = delete;

  // Arms the look `after` from now; when it is due, *Due() turns true and
  // `ring` is called, on the executor's sequence. Without the timer, the
  // steady deadline to wait for instead.
  std::chrono::steady_clock::time_point Arm(std::chrono::nanoseconds after, std::function<void()> ring) {
    *due_ = false;
    if (desc_) {
      // Armed only once the last arming has fired (or at the start), so no
      // wait is in progress here.
      if (auto ec = platform::ArmSleepTimer(desc_->native_handle(), after); !ec) {
        desc_->async_wait(asio::posix::stream_descriptor::wait_read,
                          [due = due_, ring = std::move(ring)](boost::system::error_code e) {
                            if (e) return;
                            *due = true;
                            ring();
                          });
        return std::chrono::steady_clock::time_point::max();
      } else {
        Log().Warn("Cannot arm the sleep-aware timer.", {{"error", ec.message()}});
        desc_.reset();
      }
    }
    return std::chrono::steady_clock::now() + after;
  }
  const bool* Due() const { return due_.get(); }

 private:
  std::optional<asio::posix::stream_descriptor> desc_;
  std::shared_ptr<bool> due_ = std::make_shared<bool>(false);
};

}  // namespace

std::shared_ptr<PowerMon> New(SystemPowerMon::WatcherFactory factory, UnannouncedSleep unannounced) {
  return std::make_shared<SystemPowerMon>(std::move(factory), std::move(unannounced));
}

asio::awaitable<void> SystemPowerMon::Start(comm::Context ctx) {
  using Watched = comm::Watched<platform::PowerNotice>;
  // Awaited on its own: GCC 12 miscompiles a co_await among the temporaries
  // of a longer expression.
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<platform::PowerWatcher> watcher = factory_();
  // The watcher offers each notice without waiting (a full queue drops it,
  // and with it its hold), and ends with a stop.
  Watched watched(
      ctx, ex, kEventsCapacity, [watcher](const Watched::Offer& offer) { return watcher->WatchSystemPower(offer); },
      [watcher] { watcher->StopSystemPowerWatcher(); },
      {.not_stopped = "power watcher did not stop in time.", .failed = "power watcher stopped."});

  // Sleeps nobody announced: the suspended time at the last look, and when
  // that look was. While the watcher has announced a sleep and not yet the
  // wake, a jump is that sleep's and not told again.
  const UnannouncedSleep& u = unannounced_;
  auto baseline = u.suspended();
  utils::Time last_seen = u.now();
  LookTimer timer(ex);
  auto next_look = timer.Arm(u.look_every, watched.Ringer());
  bool announced_sleep = false;
  auto publish = [&](platform::PowerNotice n) {
    const PowerEvent e = FromCode(n.event);
    if (e == kPeSuspend) announced_sleep = true;
    if (e == kPeWakeUp) {
      announced_sleep = false;
      baseline = u.suspended();
      last_seen = u.now();
    }
    events_.NotifyAll(Notice{e, n.at, std::move(n.hold)});
  };
  // A look is due as the system wakes, so the sleep began its length
  // before now (not before the last look, which may be up to a period
  // earlier).
  auto look = [&] {
    const auto suspended = u.suspended();
    const utils::Time now = u.now();
    const auto slept = suspended - baseline;
    if (!announced_sleep && slept > u.min_gap) {
      const utils::Time since =
          std::max(last_seen, now - std::chrono::duration_cast<utils::Time::duration>(slept));
      Log().Info("Sleep detected.", {{"since", utils::FormatRfc3339(since)}, {"until", utils::FormatRfc3339(now)}});
      events_.NotifyAll(Notice{kPeSuspend, since, nullptr});
      events_.NotifyAll(Notice{kPeWakeUp, now, nullptr});
    }
    baseline = suspended;
    last_seen = now;
    next_look = timer.Arm(u.look_every, watched.Ringer());
  };

  for (bool running = true; running;) {
    auto wake = co_await watched.Next(next_look, timer.Due());
    switch (wake.kind) {
      case Watched::Woken::kDone: running = false; break;
      case Watched::Woken::kEnded:
        // The watcher ended on its own; what it queued before is still told,
        // and the looks go on.
        while (auto late = watched.TryReceive()) publish(std::move(*late));
        break;
      case Watched::Woken::kNotice: publish(std::move(*wake.notice)); break;
      case Watched::Woken::kDeadline: look(); break;
    }
  }
  co_await watched.Finish(kWatcherStopLimit);
  Log().Debug("Power Monitor finished");
}

}  // namespace pulsevane::powermon
