#pragma once
// Sleep and wake notices of the computer, published to the connection
// monitor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "comm/broadcaster.h"
#include "comm/context.h"
#include "platform/power.h"
#include "utils/calendar.h"

namespace pulsevane::powermon {

enum PowerEvent : int {
  kPeUnknown = 0,
  kPeSuspend = 1,
  kPeWakeUp = 2,
};
std::string_view String(PowerEvent e);

// One sleep or wake, as published.
struct Notice {
  PowerEvent event = kPeUnknown;
  // When it happened: for a sleep, the moment the system announced it (or,
  // for a sleep nobody announced, the last moment the program was seen
  // awake).
  utils::Time at{};
  // kPeSuspend: the system holds the sleep back while a copy of this lives;
  // the subscriber that records the sleep drops it once the record is
  // written. Empty when nothing waits.
  std::shared_ptr<void> hold;
};

// The events the system's watcher may queue before the monitor takes them;
// more are dropped.
inline constexpr std::size_t kEventsCapacity = 4;

class PowerMon {
 public:
  virtual ~PowerMon() = default;
  // Publishes events until ctx ends. Runs on the calling coroutine's
  // executor, which must run one handler at a time.
  virtual boost::asio::awaitable<void> Start(comm::Context ctx) = 0;
  // No value is kept once handed out: a sleep's hold must go with the last
  // subscriber's copy.
  comm::Broadcaster<Notice>& Events() { return events_; }

 protected:
  comm::Broadcaster<Notice> events_{false};
};

// A sleep that no watcher announced (no logind, a bus that died) shows as a
// jump in the time the system has spent suspended: the monitor looks every
// `look_every` of a clock that runs on in sleep, so a look falls due in
// every sleep longer than that and happens as the system wakes. A jump of
// more than `min_gap` since the last look is published as a sleep that
// began the jump's length ago (never before the last look) and a wake now.
struct UnannouncedSleep {
  std::function<std::chrono::nanoseconds()> suspended = platform::SuspendedTime;
  std::function<utils::Time()> now = [] { return utils::Clock::now(); };
  // No longer than min_gap, so that every sleep worth telling holds a look.
  std::chrono::nanoseconds look_every = std::chrono::seconds(10);
  std::chrono::nanoseconds min_gap = std::chrono::seconds(10);
};

// The monitor on the real system: the platform's power watcher on a thread
// of its own, its events handed over through a queue of kEventsCapacity,
// and the look for sleeps it did not announce. A watcher that cannot start
// or ends on its own is logged; the looks go on until ctx ends.
class SystemPowerMon final : public PowerMon {
 public:
  using WatcherFactory = std::function<std::unique_ptr<platform::PowerWatcher>()>;
  explicit SystemPowerMon(WatcherFactory factory = platform::NewPowerWatcher, UnannouncedSleep unannounced = {})
      : factory_(std::move(factory)), unannounced_(std::move(unannounced)) {}
  boost::asio::awaitable<void> Start(comm::Context ctx) override;

 private:
  WatcherFactory factory_;
  UnannouncedSleep unannounced_;
};

std::shared_ptr<PowerMon> New(SystemPowerMon::WatcherFactory factory = platform::NewPowerWatcher,
                              UnannouncedSleep unannounced = {});

}  // namespace pulsevane::powermon
