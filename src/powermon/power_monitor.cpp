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

std::shared_ptr<PowerMon> New(SystemPowerMon::WatcherFactory factory) {
  return std::make_shared<SystemPowerMon>(std::move(factory));
}

asio::awaitable<void> SystemPowerMon::Start(comm::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto bell = std::make_shared<comm::Doorbell>(ex);
  auto events = std::make_shared<comm::Queue<int>>(kEventsCapacity);
  events->SetDoorbell(bell);
  std::shared_ptr<platform::PowerWatcher> watcher = factory_();
  // The watcher offers each event without waiting (a full queue drops it),
  // and ends with a stop.
  auto watch = [watcher, events] {
    return watcher->watchSystemPower([&events](int event) { events->TrySend(event); });
  };
  auto stop_watch = [watcher] { watcher->stopSystemPowerWatcher(); };
  comm::WatcherThread thread(watch, stop_watch, bell);
  comm::Registration ring_on_end = ctx.OnDone([bell] { bell->Ring(); });

  std::optional<int> code;
  for (;;) {
    bool stop = false;
    std::optional<int> event;
    auto take = [&] {
      if (ctx.Done()) return stop = true;
      if ((code = thread.TryResult())) return true;
      return (event = events->TryReceive()).has_value();
    };
    co_await comm::AwaitFirst(*bell, take);
    if (stop) {
      code = co_await thread.Stop(kWatcherStopLimit);
      if (!code) Log().Error("power watcher did not stop in time.");
      break;
    }
    if (event) {
      events_.NotifyAll(FromCode(*event));
      continue;
    }
    // The watcher ended on its own; events it queued before are still told.
    while (auto late = events->TryReceive()) events_.NotifyAll(FromCode(*late));
    break;
  }
  if (code && *code != 0) Log().Error("power watcher stopped.", {{"error", static_cast<std::int64_t>(*code)}});
  Log().Debug("Power Monitor finished");
}

}  // namespace pulsevane::powermon
