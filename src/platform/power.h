#pragma once
// What the power monitor asks of the operating system: sleep and wake,
// reported on a thread of the watcher's own, and how long the system has
// been suspended since it started. Each system has its own files (linux/
// today).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include "utils/unique_fd.h"

namespace pulsevane::platform {

// Event codes of a PowerNotice.
inline constexpr int kEventSleep = 1;
inline constexpr int kEventWake = 2;

struct PowerNotice {
  int event = 0;
  // When the system announced it.
  std::chrono::system_clock::time_point at{};
  // kEventSleep only: while any copy of this is alive the system holds the
  // sleep back (for a time of its own choosing, which the watcher keeps
  // to); dropping the last copy lets it sleep. Whoever records the sleep
  // keeps it until the record is written. Empty when nothing holds the
  // sleep back.
  std::shared_ptr<void> hold;
};

class PowerWatcher {
 public:
  virtual ~PowerWatcher() = default;
  // Blocks the calling thread until stopped, calling `go_power_event` on it
  // with an kEventSleep notice before the system sleeps and an kEventWake
  // notice after it woke. `go_power_event` must not block. Result: 0 ended
  // after a stop; 1 the system's power notices could not be reached; 2 they
  // could not be subscribed.
  virtual int WatchSystemPower(const std::function<void(PowerNotice)>& go_power_event) = 0;
  // Any thread, never waits. Makes a running or starting watch return; a
  // stop that comes before the watch began is remembered.
  virtual void StopSystemPowerWatcher() = 0;
};
std::unique_ptr<PowerWatcher> NewPowerWatcher();

// The time the system has spent suspended since it started: it grows only
// while the machine sleeps, so a jump between two readings is a sleep that
// nobody announced. Any thread.
std::chrono::nanoseconds SuspendedTime();

// A one-shot timer on the clock that runs on while the system sleeps: its
// descriptor becomes readable once the armed time has passed, asleep or
// awake, so a time that passes during a sleep shows the moment the system
// wakes (a timer of the monotonic clock would wait out the rest of its time
// awake). The descriptor is non-blocking and closed on exec; wait for it
// with the event loop. Any thread.
std::expected<utils::UniqueFd, std::error_code> OpenSleepTimer();
// Arms the timer to fire `after` from now (at least 1 ns), replacing an
// earlier arming and clearing an expiry not yet waited for.
std::error_code ArmSleepTimer(int fd, std::chrono::nanoseconds after);

}  // namespace pulsevane::platform
