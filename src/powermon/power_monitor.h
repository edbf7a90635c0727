#pragma once
// Sleep and wake notices of the computer, published to the connection
// monitor.

#include <string_view>

#include "comm/broadcaster.h"
#include "comm/context.h"

namespace pulsevane::powermon {

enum PowerEvent : int {
  PEUnknown = 0,
  PESuspend = 1,
  PEWakeUp = 2,
};
std::string_view String(PowerEvent e);

class PowerMon {
 public:
  virtual ~PowerMon() = default;
  // Publishes events until ctx ends. Blocks the calling thread.
  virtual void Start(const comm::Context& ctx) = 0;
  comm::Broadcaster<PowerEvent>& Events() { return events_; }

 protected:
  comm::Broadcaster<PowerEvent> events_;
};

// A power monitor that never hears of sleep or wake. Used where no platform
// watcher exists.
class SilentPowerMon final : public PowerMon {
 public:
  void Start(const comm::Context& ctx) override { ctx.Wait(); }
};

}  // namespace pulsevane::powermon
