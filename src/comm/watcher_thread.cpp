#include "comm/watcher_thread.h"

#include <utility>

namespace pulsevane::comm {

WatcherThread::WatcherThread(std::function<int()> watch, std::function<void()> stop, std::shared_ptr<Doorbell> bell)
    : stop_(std::move(stop)), bell_(std::move(bell)) {
  result_->SetDoorbell(bell_);
  thread_ = std::thread([watch = std::move(watch), result = result_] { result->TrySend(watch()); });
}

WatcherThread::~WatcherThread() {
  stop_();
  thread_.join();
}

boost::asio::awaitable<std::optional<int>> WatcherThread::Stop(std::chrono::nanoseconds limit) {
  stop_();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> code;
  while (!(code = result_->TryReceive())) {
    if (!co_await bell_->WaitUntil(deadline)) break;
  }
  co_return code;
}

}  // namespace pulsevane::comm
