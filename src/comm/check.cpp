#include "comm/check.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;

namespace pulsevane::comm {

void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

void StrandCheck::Attach(const asio::any_io_executor& ex) { ex_ = ex; }

bool StrandCheck::OnStrand() const {
  if (!ex_) return true;
  if (const auto* s = ex_.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex_.target<asio::strand<asio::thread_pool::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex_.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return true;
}

}  // namespace pulsevane::comm
