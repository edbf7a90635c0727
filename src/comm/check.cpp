#include "comm/check.h"

#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

#include "comm/elastic_pool.h"

namespace asio = boost::asio;

namespace pulsevane::comm {

namespace {

// Whether the io_context was made for one thread. Asio keeps the hint in
// the context's scheduler; the test mirrors the scheduler's own decision to
// run without cross-thread hand-offs (hint 1, or a special hint without
// scheduler or reactor locking).
bool MadeForOneThread(asio::io_context& ioc) {
  if (!asio::has_service<asio::detail::scheduler>(ioc)) return false;
  const int hint = asio::use_service<asio::detail::scheduler>(ioc).concurrency_hint();
  return hint == 1 || hint == BOOST_ASIO_CONCURRENCY_HINT_1 ||
         !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(SCHEDULER, hint) ||
         !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(REACTOR_IO, hint);
}

// An io_context's executor comes in one type for each set of properties
// (blocking.never, relationship.continuation, outstanding_work.tracked):
// the three low bits. Whether `ex` is one of them that this thread runs and
// whose context was made for one thread.
template <std::uintptr_t... kBits>
bool OnOneThreadContext(const asio::any_io_executor& ex, std::integer_sequence<std::uintptr_t, kBits...>) {
  bool result = false;
  const auto visit = [&]<std::uintptr_t kBit>(std::integral_constant<std::uintptr_t, kBit>) {
    using Typed = asio::io_context::basic_executor_type<std::allocator<void>, kBit>;
    const auto* e = ex.target<Typed>();
    if (e == nullptr) return false;
    result = e->running_in_this_thread() && MadeForOneThread(e->context());
    return true;
  };
  (void)(visit(std::integral_constant<std::uintptr_t, kBits>{}) || ...);
  return result;
}

}  // namespace

void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

bool InSequenceOf(const asio::any_io_executor& ex) {
  if (!ex) return false;
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<ElasticPool::Executor>>()) return s->running_in_this_thread();
  // An io_context counts only when it was made for one thread, and then
  // only on the thread that runs it. A thread pool, or an executor of a kind
  // not known here, is never one sequence.
  return OnOneThreadContext(ex, std::make_integer_sequence<std::uintptr_t, 8>{});
}

void StrandCheck::Attach(const asio::any_io_executor& ex) { ex_ = ex; }

bool StrandCheck::OnStrand() const { return !ex_ || InSequenceOf(ex_); }

}  // namespace pulsevane::comm
