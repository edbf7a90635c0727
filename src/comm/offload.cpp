#include "comm/offload.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "utils/thread_name.h"

namespace pulsevane::comm {
namespace detail {
namespace {

// Lives until the process ends: a thread stuck in a call that never returns
// cannot be joined, and the process must still be able to exit.
class Worker {
 public:
  static Worker& Get() {
    static auto* w = new Worker();
    return *w;
  }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_ < kMaxOffloadThreads) {
      ++threads_;
      std::thread([this] { Loop(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Loop() {
    utils::NameThisThread("pv-offload");
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kOffloadIdle, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job owned goes here, off the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

void SubmitOffload(std::function<void()> job) { Worker::Get().Submit(std::move(job)); }

}  // namespace detail

std::size_t OffloadThreads() { return detail::Worker::Get().Threads(); }

}  // namespace pulsevane::comm
