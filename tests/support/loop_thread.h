#pragma once
// An event loop on a thread of its own, for tests that run a monitor's loop
// the way the connection monitor runs it: on a strand, until the run's
// context ends. The destructor ends the run, waits (10 s at most) for the
// loop and stops the thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "comm/context.h"
#include "comm/queue.h"

namespace pulsevane::testing {

class LoopThread {
 public:
  LoopThread() : thread_([this] { ioc_.run(); }) {}
  ~LoopThread() {
    Cancel();
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the loop did not end";
    }
    work_.reset();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // The run's context, and its end.
  const comm::Context& Ctx() const { return run_.first; }
  void Cancel() { run_.second(); }

  // Runs `task` on a strand of its own; its result arrives in the future.
  template <class T>
  std::future<T> Spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(task), boost::asio::use_future);
  }
  // The loop under test, awaited by Ended and by the destructor.
  void Start(boost::asio::awaitable<void> loop) { done_ = Spawn(std::move(loop)); }
  // Whether the loop has returned within `limit` (an exception it ended by
  // is rethrown).
  bool Ended(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (done_.wait_for(limit) != std::future_status::ready) return false;
    done_.get();
    return true;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  std::pair<comm::Context, comm::CancelFunc> run_ = comm::WithCancel(comm::Context::Background());
  std::future<void> done_;
  std::thread thread_;
};

// The next value `q` receives within `limit`.
template <class T>
std::optional<T> NextValue(comm::Queue<T>& q, std::chrono::milliseconds limit) {
  auto [c, cancel] = comm::WithTimeout(comm::Context::Background(), limit);
  auto v = q.Receive(c);
  cancel();
  return v;
}

}  // namespace pulsevane::testing
