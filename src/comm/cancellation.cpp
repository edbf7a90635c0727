#include "comm/cancellation.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace pulsevane::comm {

ContextCancellation::ContextCancellation(const Context& ctx, asio::any_io_executor ex)
    : state_(std::make_shared<State>()) {
  strand_.Attach(ex);
  PV_CHECK(strand_.OnStrand(), "ContextCancellation made off its executor, or on one that runs several handlers at once");
  // The callback runs on whichever thread ends the context (the deadline
  // thread among them); it only posts, and the signal is touched on `ex`.
  reg_ = ctx.OnDone([state = state_, ex = std::move(ex)] {
    asio::post(ex, [state] {
      if (!state->live || state->fired) return;
      state->fired = true;
      state->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

ContextCancellation::~ContextCancellation() {
  PV_CHECK_ON_STRAND(strand_);
  // After this no posted emission touches a bound operation; the
  // registration's reset waits for a callback that is running right now.
  state_->live = false;
  reg_.Reset();
}

asio::cancellation_slot ContextCancellation::Slot() {
  PV_CHECK_ON_STRAND(strand_);
  return state_->signal.slot();
}

bool ContextCancellation::Fired() const {
  PV_CHECK_ON_STRAND(strand_);
  return state_->fired;
}

asio::awaitable<bool> SleepFor(Context ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  ContextCancellation cancel(ctx, ex);
  asio::steady_timer timer(ex, d);
  boost::system::error_code ec;
  co_await timer.async_wait(cancel(asio::redirect_error(asio::use_awaitable, ec)));
  co_return !ctx.Done();
}

asio::awaitable<void> AwaitDone(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  ContextCancellation cancel(ctx, ex);
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  while (!ctx.Done()) {
    boost::system::error_code ec;
    co_await timer.async_wait(cancel(asio::redirect_error(asio::use_awaitable, ec)));
  }
}

}  // namespace pulsevane::comm
