#include "powermon/power_monitor.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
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
  auto next_look = std::chrono::steady_clock::now() + u.look_every;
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
  auto look = [&] {
    const auto suspended = u.suspended();
    const utils::Time now = u.now();
    if (!announced_sleep && suspended - baseline > u.min_gap) {
      Log().Info("Sleep detected.", {{"since", utils::FormatRfc3339(last_seen)}, {"until", utils::FormatRfc3339(now)}});
      events_.NotifyAll(Notice{kPeSuspend, last_seen, nullptr});
      events_.NotifyAll(Notice{kPeWakeUp, now, nullptr});
    }
    baseline = suspended;
    last_seen = now;
    next_look = std::chrono::steady_clock::now() + u.look_every;
  };

  for (bool running = true; running;) {
    auto wake = co_await watched.Next(next_look);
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
