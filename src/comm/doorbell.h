#pragma once
// Waiting for the first of several sources without losing a value.
//
// Every source keeps its own bounded queue (Queue, Handoff) and rings one
// shared Doorbell when it accepts a value. The waiter takes from the queues
// with non-blocking receives and only ever awaits the doorbell, so no value
// can be lost between a cancelled wait and a receive.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "comm/blocking.h"
#include "comm/check.h"
#include "comm/context.h"

namespace pulsevane::comm {

class Doorbell {
 public:
  // A doorbell for threads that wait with WaitFor.
  Doorbell() = default;
  // A doorbell that a coroutine can await. `ex` must be the executor the
  // waiting coroutine runs on, and it must run one handler at a time (a
  // strand, or an io_context run by one thread).
  explicit Doorbell(boost::asio::any_io_executor ex);

  // Any thread, never waits.
  void Ring();

  // Completes once the bell has rung since the last wait returned (at once if
  // it already has). Spurious completions do not happen.
  boost::asio::awaitable<void> Wait();
  // The same with a deadline: false when it passed without a ring.
  boost::asio::awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Thread form: waits up to d; true if the bell rang (consuming the ring).
  bool WaitFor(std::chrono::nanoseconds d);

  // Whether the caller is the waiter's sequence of handlers (always true
  // for a doorbell of threads). What the waiter alone takes, such as the
  // values of the queues that ring this bell, is taken there.
  bool OnWaiterSide() const { return strand_.OnStrand(); }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool rung = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<boost::asio::steady_timer> timer_;
  StrandCheck strand_;
};

// Awaits until take() returns true. take() tries each source once with
// non-blocking receives; every source rings `bell` when it gets a value.
template <class F>
boost::asio::awaitable<void> AwaitFirst(Doorbell& bell, F take) {
  static_assert(kSafeCoroutineArgument<F>, "AwaitFirst: pass a lambda that captures by reference");
  while (!take()) co_await bell.Wait();
}

}  // namespace pulsevane::comm
