/*
 * Reads the boot and wall clocks together and converts between them. A wall time is derived from a
 * starting stamp plus the boot time elapsed since it, and ClockStepWatch compares each new
 * reading's wall time against that derivation to spot steps. Negative spans are clamped to zero,
 * so derived times never go backwards.
 */
#include "utils/stamp.h"

#include <time.h>

#include <algorithm>

namespace pulsevane::utils {

namespace {

// Where there is no CLOCK_BOOTTIME (macOS), CLOCK_MONOTONIC counts sleep.
#ifdef CLOCK_BOOTTIME
constexpr clockid_t kBootClock = CLOCK_BOOTTIME;
#else
constexpr clockid_t kBootClock = CLOCK_MONOTONIC;
#endif

std::chrono::nanoseconds BootNow() {
  timespec ts{};
  ::clock_gettime(kBootClock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Stamp StampNow() {
  Stamp s;
  s.boot = BootNow();
  s.wall = Clock::now();
  return s;
}

Time WallAt(const Stamp& start, std::chrono::nanoseconds boot) {
  const auto since = std::max(boot - start.boot, std::chrono::nanoseconds(0));
  return start.wall + std::chrono::duration_cast<Clock::duration>(since);
}

std::chrono::nanoseconds BootAt(const Stamp& now, Time wall) {
  // With now.boot at 10 s, a wall time 3 s earlier maps to boot 7 s; one 20 s earlier is clamped
  // to 10 s, giving boot zero.
  const auto before = std::clamp<std::chrono::nanoseconds>(now.wall - wall, std::chrono::nanoseconds(0), now.boot);
  return now.boot - before;
}

std::optional<ClockStepWatch::Step> ClockStepWatch::Observe(const Stamp& now) {
  std::optional<Step> step;
  if (last_) {
    const auto elapsed = std::max(now.boot - last_->boot, std::chrono::nanoseconds(0));
    const Time expected = WallAt(*last_, now.boot);
    const auto off = now.wall - expected;
    // After 1000 s between readings, allowed is 2 s plus 1 s, so a 3 s difference is still drift.
    const auto allowed = std::chrono::nanoseconds(kMinStep) + elapsed / 1000;
    if (off > allowed || off < -allowed) step = Step{expected, now.wall};
  }
  last_ = now;
  return step;
}

}  // namespace pulsevane::utils
