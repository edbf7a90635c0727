#pragma once
// Blocking system calls that may hang (getaddrinfo, a D-Bus call) run on one
// abandonable worker: the caller's time limit or cancellation ends its wait
// at once, a result that comes later is dropped, and a call that never
// returns holds one worker thread, never another caller.
//
// The worker has at most kMaxOffloadThreads threads, started on demand and
// ended after kOffloadIdle without work; a job whose caller gave up before a
// thread took it is not run at all. The work function runs on a worker
// thread and must own everything it touches (capture by value).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "comm/blocking.h"
#include "comm/cancellation.h"
#include "comm/check.h"
#include "comm/context.h"

namespace pulsevane::comm {

inline constexpr std::size_t kMaxOffloadThreads = 16;
inline constexpr std::chrono::seconds kOffloadIdle{10};

namespace detail {

// Hands a job to a worker thread. Any thread, never waits.
void SubmitOffload(std::function<void()> job);

template <class T>
struct OffloadJob {
  std::mutex mu;
  std::optional<T> value;
  std::exception_ptr error;  // what the work threw instead
  bool abandoned = false;
  // Set only while the caller waits; the worker rings it on the caller's
  // executor. Cleared by the caller (under mu) before it stops waiting, so
  // a late worker never touches the event loop.
  std::shared_ptr<boost::asio::steady_timer> wake;
};

template <class T>
boost::asio::awaitable<std::optional<T>> AwaitOffload(Context ctx, std::shared_ptr<OffloadJob<T>> job,
                                                      std::function<void()> submit) {
  namespace asio = boost::asio;
  // A caller that has already given up hands nothing to the worker.
  if (ctx.Done()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // The wake-up timer and the job's hand-back are touched here without a
  // lock of their own.
  PV_CHECK(InSequenceOf(ex), "Offload awaited on an executor that runs several handlers at once");
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  struct Leave {
    OffloadJob<T>& j;
    ~Leave() {
      std::lock_guard lock(j.mu);
      j.wake.reset();
      if (!j.value && !j.error) j.abandoned = true;
    }
  } leave{*job};
  {
    std::lock_guard lock(job->mu);
    job->wake = timer;
  }
  submit();
  ContextCancellation cancel(ctx, ex);
  std::optional<T> result;
  for (;;) {
    {
      std::lock_guard lock(job->mu);
      // Taken out of the job, so the worker never holds the exception
      // while this side handles it.
      if (job->error) std::rethrow_exception(std::exchange(job->error, nullptr));
      if (job->value) {
        result = std::move(job->value);
        break;
      }
    }
    if (ctx.Done()) break;
    boost::system::error_code ec;
    co_await timer->async_wait(cancel(asio::redirect_error(asio::use_awaitable, ec)));
  }
  co_return result;
}

}  // namespace detail

// Runs work() on the worker and waits for its result without holding up the
// calling coroutine's executor (which must run one handler at a time;
// checked). None when ctx ends first; an exception of work() is rethrown to
// the caller.
// Pass `work` as a named local: g++ 12 also mishandles a lambda temporary
// that owns something when it is written inside a co_await expression
// (see comm/blocking.h), and this is checked at compile time.
template <class F, class W = std::decay_t<F>, class T = std::invoke_result_t<W&>>
boost::asio::awaitable<std::optional<T>> Offload(const Context& ctx, F&& work) {
  static_assert(std::is_lvalue_reference_v<F> || kSafeCoroutineArgument<W>,
                "Offload: name the work function in a local variable first");
  auto job = std::make_shared<detail::OffloadJob<T>>();
  std::function<void()> submit = [job, work = std::make_shared<W>(std::forward<F>(work))] {
    detail::SubmitOffload([job, work] {
      {
        std::lock_guard lock(job->mu);
        if (job->abandoned) return;
      }
      std::optional<T> v;
      std::exception_ptr error;
      try {
        v.emplace((*work)());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(job->mu);
      job->value = std::move(v);
      job->error = std::move(error);
      if (job->wake) {
        boost::asio::post(job->wake->get_executor(), [t = job->wake] { t->cancel(); });
      }
    });
  };
  return detail::AwaitOffload<T>(ctx, std::move(job), std::move(submit));
}

// Threads the worker has now (for tests and benchmarks).
std::size_t OffloadThreads();

}  // namespace pulsevane::comm
