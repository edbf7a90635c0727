#include "powermon/power_monitor.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "comm/doorbell.h"
#include "comm/queue.h"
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
  auto result = std::make_shared<comm::Queue<int>>(1);
  result->SetDoorbell(bell);
  std::shared_ptr<platform::PowerWatcher> watcher = factory_();

  // The watcher's thread: it offers each event without waiting (a full
  // queue drops it), and ends with a stop.
  std::thread thread([watcher, events, result] {
    const int code = watcher->watchSystemPower([&events](int event) { events->TrySend(event); });
    result->TrySend(code);
  });
  struct Join {
    std::thread& thread;
    platform::PowerWatcher& watcher;
    ~Join() {
      watcher.stopSystemPowerWatcher();
      thread.join();
    }
  } join{thread, *watcher};
  comm::Registration ring_on_end = ctx.OnDone([bell] { bell->Ring(); });

  std::optional<int> code;
  for (;;) {
    bool stop = false;
    std::optional<int> event;
    auto take = [&] {
      if (ctx.Done()) return stop = true;
      if ((code = result->TryReceive())) return true;
      return (event = events->TryReceive()).has_value();
    };
    co_await comm::AwaitFirst(*bell, take);
    if (stop) {
      watcher->stopSystemPowerWatcher();
      const auto deadline = std::chrono::steady_clock::now() + kWatcherStopLimit;
      while (!(code = result->TryReceive())) {
        if (!co_await bell->WaitUntil(deadline)) {
          Log().Error("power watcher did not stop in time.");
          break;
        }
      }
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
