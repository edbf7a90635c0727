#pragma once

#include <condition_variable>
#include <mutex>

namespace pulsevane::comm {

// Counts running activities; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace pulsevane::comm
