#pragma once
// A system watcher that occupies a thread of its own until it is stopped
// (the network-change and the power watchers): the thread starts with the
// object and is stopped and joined by its destructor, so it never outlives
// its owner; the watcher's result code arrives through a queue that rings
// the owner's doorbell.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "comm/doorbell.h"
#include "comm/queue.h"

namespace pulsevane::comm {

class WatcherThread {
 public:
  // Runs watch() on a new thread; `stop` must make it return soon, from any
  // thread, also when called before watch() began.
  WatcherThread(std::function<int()> watch, std::function<void()> stop, std::shared_ptr<Doorbell> bell);
  ~WatcherThread();
  WatcherThread(const WatcherThread&) = delete;
  WatcherThread& operator=(const WatcherThread&) = delete;

  // The watcher's result code once it has ended.
  std::optional<int> TryResult() { return result_->TryReceive(); }

  // Stops the watcher and waits for its result code, at most `limit` (none
  // when it did not come in that time). Runs on the executor of `bell`'s
  // waiter.
  boost::asio::awaitable<std::optional<int>> Stop(std::chrono::nanoseconds limit);

 private:
  std::function<void()> stop_;
  std::shared_ptr<Doorbell> bell_;
  std::shared_ptr<Queue<int>> result_ = std::make_shared<Queue<int>>(1);
  std::thread thread_;
};

}  // namespace pulsevane::comm
