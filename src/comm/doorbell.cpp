/*
 * Keeps one "rung" flag that any thread can set and a single waiter clears. Ring sets the flag
 * under the mutex, wakes thread waiters through the condition variable, and cancels a coroutine
 * waiter's timer on that timer's executor. Wait and WaitUntil check and clear the flag, or else
 * park on the timer until it is cancelled or expires, then look again. WaitFor does the same with
 * the condition variable.
 */
#include "comm/doorbell.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace pulsevane::comm {

Doorbell::Doorbell(asio::any_io_executor ex) : timer_(std::make_shared<asio::steady_timer>(ex)) { strand_.Attach(ex); }

void Doorbell::Ring() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->rung = true;
  }
  shared_->cv.notify_all();
  // A doorbell built with the default constructor has no timer, so only the condition variable
  // wakes its waiter.
  if (timer_) {
    // The timer belongs to the waiter's executor; cancel it there. A cancel
    // that lands while nobody waits only causes one more look at `rung`.
    asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
  }
}

asio::awaitable<void> Doorbell::Wait() {
  PV_CHECK_ON_STRAND(strand_);
  for (;;) {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->rung) {
        shared_->rung = false;
        co_return;
      }
    }
    // Expiring at max means only Ring's cancel ends this wait; the loop rechecks the flag, so the
    // error code is not needed.
    timer_->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<bool> Doorbell::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  PV_CHECK_ON_STRAND(strand_);
  for (;;) {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->rung) {
        shared_->rung = false;
        co_return true;
      }
    }
    // Checked after the flag, so a ring that came before the deadline still returns true.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer_->expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool Doorbell::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(shared_->mu);
  // With the predicate, wait_for returns false only if the deadline passes while the bell has not
  // rung; spurious wakeups just wait again.
  if (!shared_->cv.wait_for(lock, d, [&] { return shared_->rung; })) return false;
  shared_->rung = false;
  return true;
}

}  // namespace pulsevane::comm
