#pragma once
// What the power monitor asks of the operating system: sleep and wake,
// reported on a thread of the watcher's own. Each system has its own files
// (linux/ today).

#include <functional>
#include <memory>

namespace pulsevane::platform {

// Event codes handed to goPowerEvent.
inline constexpr int eventSleep = 1;
inline constexpr int eventWake = 2;

class PowerWatcher {
 public:
  virtual ~PowerWatcher() = default;
  // Blocks the calling thread until stopped, calling `goPowerEvent` on it
  // with eventSleep before the system sleeps (the sleep waits until the call
  // has returned) and eventWake after it woke. `goPowerEvent` must not
  // block. Result: 0 ended after a stop; 1 the system's power notices could
  // not be reached; 2 they could not be subscribed.
  virtual int watchSystemPower(const std::function<void(int event)>& goPowerEvent) = 0;
  // Any thread, never waits. Makes a running or starting watch return; a
  // stop that comes before the watch began is remembered.
  virtual void stopSystemPowerWatcher() = 0;
};
std::unique_ptr<PowerWatcher> NewPowerWatcher();

}  // namespace pulsevane::platform
