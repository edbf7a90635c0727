#pragma once
// A comm::Clock whose time moves only when the test moves it. Advance
// fires the timers due at or before the new time, earliest first (those due
// at one moment in the order they were set), each at its own moment; the
// waits they end resume on their own executors afterwards. The test waits
// for the code under test to reach a timed wait with WaitForTimers or
// AdvanceToNext (bounded on the real clock), never for real time to pass.
//
// Stamps start at the system's time when the clock is made and follow the
// clock; StepWall moves the wall time alone, as a clock set by hand does.

#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "comm/clock.h"

namespace pulsevane::testing {

class ManualClock final : public comm::Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  ManualClock() : start_(utils::StampNow()), zero_(std::chrono::steady_clock::now()), now_(zero_) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  utils::Stamp StampNow() override {
    std::lock_guard lock(mu_);
    const auto since = now_ - zero_;
    utils::Stamp s = start_;
    s.boot += since;
    s.wall += std::chrono::duration_cast<utils::Time::duration>(since + wall_step_);
    return s;
  }

  boost::asio::awaitable<bool> WaitUntil(comm::Doorbell& bell, TimePoint deadline) override {
    const Key key = Set(deadline, [&bell] { bell.Ring(); });
    co_await bell.Wait();
    // Still set: the bell rang before the deadline.
    co_return Cancel(key);
  }

  boost::asio::awaitable<bool> SleepFor(comm::Context ctx, std::chrono::nanoseconds d) override {
    if (ctx.Done()) co_return false;
    comm::Doorbell bell(co_await boost::asio::this_coro::executor);
    comm::Registration on_done = ctx.OnDone([&bell] { bell.Ring(); });
    std::atomic<bool> fired{false};
    const Key key = Set(Now() + d, [&bell, &fired] {
      fired = true;
      bell.Ring();
    });
    // Only the timer or the context's end ring this bell.
    while (!fired && !ctx.Done()) co_await bell.Wait();
    Cancel(key);
    co_return !ctx.Done();
  }

  // Moves the time on by d, firing what falls due on the way.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    AdvanceLocked(now_ + d);
  }
  // Moves the time on to `to` (if it is later), firing what falls due.
  void AdvanceTo(TimePoint to) {
    std::lock_guard lock(mu_);
    AdvanceLocked(std::max(to, now_));
  }
  // Waits up to `limit` of real time for a timer to be set, then moves the
  // time on to the earliest; false when none was set in time.
  bool AdvanceToNext(Duration limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !timers_.empty(); })) return false;
    AdvanceLocked(timers_.begin()->first.first);
    return true;
  }
  // Waits up to `limit` of real time until at least n timers are set.
  bool WaitForTimers(std::size_t n = 1, Duration limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
  }
  // How far away the earliest timer is, if one is set.
  std::optional<Duration> NextIn() {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first - now_;
  }
  // Moves the wall time alone by d (either way).
  void StepWall(Duration d) {
    std::lock_guard lock(mu_);
    wall_step_ += d;
  }
  // From now on every timer set fires at once, the time moving on to it:
  // for winding down code whose remaining waits the test does not follow.
  // Timers already set stay as they are.
  void AdvanceAsTimersAreSet() {
    std::lock_guard lock(mu_);
    auto_advance_ = true;
  }

 private:
  using Key = std::pair<TimePoint, std::uint64_t>;

  Key Set(TimePoint at, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    const Key key{at, next_++};
    timers_.emplace(key, std::move(fire));
    if (at <= now_) {
      AdvanceLocked(now_);
    } else if (auto_advance_) {
      AdvanceLocked(at);
    }
    cv_.notify_all();
    return key;
  }
  // True if the timer was still set (it had not fired).
  bool Cancel(const Key& key) {
    std::lock_guard lock(mu_);
    return timers_.erase(key) > 0;
  }
  // The timers' callbacks only ring doorbells, which never run a waiter
  // inline, so they are called under the lock: a timer cancelled by its
  // waiter can then never fire after the waiter has gone.
  void AdvanceLocked(TimePoint to) {
    while (!timers_.empty() && timers_.begin()->first.first <= to) {
      auto node = timers_.extract(timers_.begin());
      now_ = std::max(now_, node.key().first);
      node.mapped()();
    }
    now_ = to;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const utils::Stamp start_;
  const TimePoint zero_;
  TimePoint now_;
  Duration wall_step_{0};
  bool auto_advance_ = false;
  std::uint64_t next_ = 0;
  std::map<Key, std::function<void()>> timers_;
};

}  // namespace pulsevane::testing
