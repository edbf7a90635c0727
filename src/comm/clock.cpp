/*
 * Provides the system Clock: times come from the steady clock and utils::StampNow, and waits go
 * straight to Doorbell::WaitUntil and comm::SleepFor.
 */
#include "comm/clock.h"

#include "comm/cancellation.h"

namespace pulsevane::comm {

namespace {

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  utils::Stamp StampNow() override { return utils::StampNow(); }
  boost::asio::awaitable<bool> WaitUntil(Doorbell& bell, TimePoint deadline) override {
    co_return co_await bell.WaitUntil(deadline);
  }
  boost::asio::awaitable<bool> SleepFor(Context ctx, std::chrono::nanoseconds d) override {
    co_return co_await comm::SleepFor(std::move(ctx), d);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Made on first call; every caller then shares this one instance.
  static const std::shared_ptr<Clock> kClock = std::make_shared<SystemClockImpl>();
  return kClock;
}

}  // namespace pulsevane::comm
