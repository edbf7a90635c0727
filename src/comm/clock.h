#pragma once
// Where a long-lived activity takes its time from: the moments its records
// carry and the waits it times. The program hands every such activity the
// system's clock; a test hands it a clock whose time only the test moves
// (tests/support/manual_clock.h), so that waits of seconds pass at once
// and in a known order.
//
// A Clock is shared by the activity and whoever made it; all its methods
// may be called from any thread. The waits run on the calling coroutine's
// executor, which must run one handler at a time (a strand).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "comm/context.h"
#include "comm/doorbell.h"
#include "utils/stamp.h"

namespace pulsevane::comm {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The time that deadlines count on; it only moves forward.
  virtual TimePoint Now() = 0;
  // The wall and boot clocks now, for the times of records.
  virtual utils::Stamp StampNow() = 0;

  // Doorbell::WaitUntil on this clock: true once `bell` has rung, false
  // when `deadline` came first. A ring and the deadline that meet may give
  // either answer.
  virtual boost::asio::awaitable<bool> WaitUntil(Doorbell& bell, TimePoint deadline) = 0;
  // comm::SleepFor on this clock: waits d, cut short when ctx ends; false
  // then (also when ctx had already ended).
  virtual boost::asio::awaitable<bool> SleepFor(Context ctx, std::chrono::nanoseconds d) = 0;
};

// The system's clocks: the steady clock, utils::StampNow and Asio timers.
std::shared_ptr<Clock> SystemClock();

}  // namespace pulsevane::comm
