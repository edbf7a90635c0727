#include "comm/watcher_thread.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "utils/logger.h"
#include "utils/thread_name.h"

namespace pulsevane::comm {

WatcherThread::WatcherThread(std::function<int()> watch, std::function<void()> stop, std::shared_ptr<Doorbell> bell,
                             std::chrono::nanoseconds join_limit)
    : stop_(std::move(stop)), bell_(std::move(bell)), join_limit_(join_limit) {
  result_->SetDoorbell(bell_);
  thread_ = std::thread([watch = std::move(watch), result = result_, exit = exit_] {
    utils::NameThisThread("pv-watcher");
    result->TrySend(watch());
    {
      std::lock_guard lock(exit->mu);
      exit->done = true;
    }
    exit->cv.notify_all();
  });
}

WatcherThread::~WatcherThread() {
  stop_();
  bool done = false;
  {
    std::unique_lock lock(exit_->mu);
    done = exit_->cv.wait_for(lock, join_limit_, [this] { return exit_->done; });
  }
  if (!done) {
    // Neither hanging here nor letting the thread run on unowned would be
    // safe: the watcher uses what its owner is about to free.
    utils::GetLogger().Error("A watcher did not stop in time; aborting.", {{"limit", join_limit_}});
    std::fputs("pulsevane: a watcher did not stop in time; aborting\n", stderr);
    std::abort();
  }
  // Its last act is done: the join returns at once.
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
