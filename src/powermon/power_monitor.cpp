#include "powermon/power_monitor.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "comm/doorbell.h"
#include "comm/queue.h"
#include "comm/watcher_thread.h"
#include "utils/logger.h"

namespace pulsevane::powermon {

namespace asio = boost::asio;

namespace {

const utils::Logger& Log() {
  static const utils::Logger logger = utils::GetLogger();
  return logger;
}

// How long a stopped watcher may take to report its end.
constexpr auto kWatcherStopLimit = std::chrono::seconds(5);

PowerEvent FromCode(int code) {
  switch (code) {
    case platform::eventSleep: return PESuspend;
    case platform::eventWake: return PEWakeUp;
    default: return PEUnknown;
  }
}

}  // namespace

std::string_view String(PowerEvent e) {
  switch (e) {
    case PEUnknown: return "Unknown";
    case PESuspend: return "Suspend";
    case PEWakeUp: return "WakeUP";
  }
  return "Power event is not handled";
}

std::shared_ptr<PowerMon> New(SystemPowerMon::WatcherFactory factory, UnannouncedSleep unannounced) {
  return std::make_shared<SystemPowerMon>(std::move(factory), std::move(unannounced));
}

asio::awaitable<void> SystemPowerMon::Start(comm::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<comm::Doorbell>(ex);
  auto events = std::make_shared<comm::Queue<platform::PowerNotice>>(kEventsCapacity);
  events->SetDoorbell(bell);
  std::shared_ptr<platform::PowerWatcher> watcher = factory_();
  // The watcher offers each notice without waiting (a full queue drops it,
  // and with it its hold), and ends with a stop.
  auto watch = [watcher, events] {
    return watcher->watchSystemPower([&events](platform::PowerNotice n) { events->TrySend(std::move(n)); });
  };
  auto stop_watch = [watcher] { watcher->stopSystemPowerWatcher(); };
  comm::WatcherThread thread(watch, stop_watch, bell);
  comm::Registration ring_on_end = ctx.OnDone([bell] { bell->Ring(); });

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
    if (e == PESuspend) announced_sleep = true;
    if (e == PEWakeUp) {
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
      Log().Info("Sleep detected.", {{"since", utils::FormatRFC3339(last_seen)}, {"until", utils::FormatRFC3339(now)}});
      events_.NotifyAll(Notice{PESuspend, last_seen, nullptr});
      events_.NotifyAll(Notice{PEWakeUp, now, nullptr});
    }
    baseline = suspended;
    last_seen = now;
    next_look = std::chrono::steady_clock::now() + u.look_every;
  };

  std::optional<int> code;
  bool watching = true;
  for (;;) {
    if (ctx.Done()) break;
    if (watching) {
      if ((code = thread.TryResult())) {
        // The watcher ended on its own; what it queued before is still told,
        // and the looks go on.
        watching = false;
        while (auto late = events->TryReceive()) publish(std::move(*late));
        if (*code != 0) Log().Error("power watcher stopped.", {{"error", static_cast<std::int64_t>(*code)}});
        continue;
      }
      if (auto n = events->TryReceive()) {
        publish(std::move(*n));
        continue;
      }
    }
    if (std::chrono::steady_clock::now() >= next_look) {
      look();
      continue;
    }
    co_await bell->WaitUntil(next_look);
  }
  if (watching) {
    code = co_await thread.Stop(kWatcherStopLimit);
    if (!code) Log().Error("power watcher did not stop in time.");
    if (code && *code != 0) Log().Error("power watcher stopped.", {{"error", static_cast<std::int64_t>(*code)}});
  }
  Log().Debug("Power Monitor finished");
}

}  // namespace pulsevane::powermon
