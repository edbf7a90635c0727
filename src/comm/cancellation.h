#pragma once
// The run's context as Asio cancellation.
//
// A ContextCancellation emits a terminal cancellation on the waiter's
// executor once its context ends. Bind its slot to each asynchronous
// operation the waiter starts:
//
//   comm::ContextCancellation cancel(ctx, co_await asio::this_coro::executor);
//   co_await timer.async_wait(cancel(asio::as_tuple(asio::use_awaitable)));
//
// The emission is posted to the executor, so it never meets the waiter's
// own handlers; an end that comes while no operation is bound is not lost
// for the waiter as long as it looks at ctx.Done() before starting the next
// operation (Fired() tells the same on the executor).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "comm/check.h"
#include "comm/context.h"

namespace pulsevane::comm {

class ContextCancellation {
 public:
  // `ex` must be the executor of the coroutine that awaits the bound
  // operations, and it must run one handler at a time (a strand, or an
  // io_context run by one thread). Construct and destroy it there.
  ContextCancellation(const Context& ctx, boost::asio::any_io_executor ex);
  ~ContextCancellation();
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  // On the executor, as are the constructor, the destructor and Fired
  // (checked).
  boost::asio::cancellation_slot Slot();

  // The completion token `token` with this cancellation bound to it.
  template <class Token>
  auto operator()(Token&& token) {
    return boost::asio::bind_cancellation_slot(Slot(), std::forward<Token>(token));
  }

  // Whether the cancellation has been emitted (read it on the executor).
  bool Fired() const;

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    bool live = true;  // false once the owner is gone
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  Registration reg_;
  StrandCheck strand_;
};

// Waits d on the calling coroutine's executor, cut short when ctx ends;
// returns false then (also when ctx had already ended). The executor must
// run one handler at a time.
boost::asio::awaitable<bool> SleepFor(Context ctx, std::chrono::nanoseconds d);

// Completes when ctx ends. The executor must run one handler at a time.
boost::asio::awaitable<void> AwaitDone(Context ctx);

}  // namespace pulsevane::comm
