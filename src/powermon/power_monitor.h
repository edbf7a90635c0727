#pragma once
// Sleep and wake notices of the computer, published to the connection
// monitor.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "comm/broadcaster.h"
#include "comm/context.h"
#include "platform/power.h"

namespace pulsevane::powermon {

enum PowerEvent : int {
  PEUnknown = 0,
  PESuspend = 1,
  PEWakeUp = 2,
};
std::string_view String(PowerEvent e);

// The events the system's watcher may queue before the monitor takes them;
// more are dropped.
inline constexpr std::size_t kEventsCapacity = 4;

class PowerMon {
 public:
  virtual ~PowerMon() = default;
  // Publishes events until ctx ends (or the system's watcher fails). Runs on
  // the calling coroutine's executor, which must run one handler at a time.
  virtual boost::asio::awaitable<void> Start(comm::Context ctx) = 0;
  comm::Broadcaster<PowerEvent>& Events() { return events_; }

 protected:
  comm::Broadcaster<PowerEvent> events_;
};

// The monitor on the real system: the platform's power watcher on a thread
// of its own, its events handed over through a queue of kEventsCapacity.
class SystemPowerMon final : public PowerMon {
 public:
  using WatcherFactory = std::function<std::unique_ptr<platform::PowerWatcher>()>;
  explicit SystemPowerMon(WatcherFactory factory = platform::NewPowerWatcher) : factory_(std::move(factory)) {}
  boost::asio::awaitable<void> Start(comm::Context ctx) override;

 private:
  WatcherFactory factory_;
};

std::shared_ptr<PowerMon> New(SystemPowerMon::WatcherFactory factory = platform::NewPowerWatcher);

}  // namespace pulsevane::powermon
