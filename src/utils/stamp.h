#pragma once
// Moments of records that last a while, read from two clocks at once: the
// wall clock, whose time records store and users see, and the boot clock
// (CLOCK_BOOTTIME), which only ever moves forward and also counts the time
// the machine was suspended. A record's length is measured on the boot
// clock and its end derived from its start: a step of the wall clock while
// it lasts (set by hand, by a time service after long offline, a virtual
// machine's resume) can then neither make it negative nor a day long, and
// its end never lies before its start.

#include <chrono>
#include <functional>
#include <optional>

#include "utils/calendar.h"

namespace pulsevane::utils {

struct Stamp {
  Time wall{};
  std::chrono::nanoseconds boot{0};
};

// The system's two clocks, now. Any thread.
Stamp StampNow();
// Where stamps come from; tests give their own.
using StampClock = std::function<Stamp()>;

// The wall time of the boot-clock moment `boot`, counted from `start`: the
// start's wall time plus the boot time since; the start's own wall time
// when `boot` lies before it.
Time WallAt(const Stamp& start, std::chrono::nanoseconds boot);

// The boot-clock moment of the wall time `wall` at or before `now`: `now`
// less the wall time since `wall` (none when `wall` lies after `now`, at
// most back to the boot clock's zero). For a moment told in wall time a
// little earlier, such as an announced sleep.
std::chrono::nanoseconds BootAt(const Stamp& now, Time wall);

// Notices steps of the wall clock against the boot clock between one
// reading and the next. Differences below kMinStep plus a thousandth of the
// time between the readings (more than any clock slews) are drift, not
// steps.
class ClockStepWatch {
 public:
  static constexpr std::chrono::seconds kMinStep{2};
  struct Step {
    Time expected;  // where the wall clock would be without the step
    Time now;       // where it is
    std::chrono::nanoseconds By() const { return now - expected; }
  };
  // The step since the last reading, if there was one; `now` becomes the
  // last reading.
  std::optional<Step> Observe(const Stamp& now);

 private:
  std::optional<Stamp> last_;
};

}  // namespace pulsevane::utils
