#pragma once
// Runs one coroutine to its end in a test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace pulsevane::testing {

// Runs `aw` on an io_context of its own, run by the calling thread alone;
// a coroutine still running after `limit` fails the test (it throws).
template <class T>
T Await(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io{1};  // run by this thread alone
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run_for(limit);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return fut.get();
}

}  // namespace pulsevane::testing
