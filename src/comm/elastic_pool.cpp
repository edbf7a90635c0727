#include "comm/elastic_pool.h"

#include "utils/thread_name.h"

namespace pulsevane::comm {

ElasticPool::ElasticPool(ElasticPoolOptions options) : options_(options) {}

ElasticPool::~ElasticPool() { Join(); }

void ElasticPool::Post(std::move_only_function<void()> f) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(f));
  JoinRetired(lock);
  if (queue_.size() <= idle_) {
    cv_.notify_one();
    return;
  }
  if (threads_.size() >= options_.max_threads) return;  // a busy thread takes it next
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { Loop(self); });
}

void ElasticPool::Loop(std::list<std::thread>::iterator self) {
  utils::NameThisThread(options_.thread_name);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    (void)cv_.wait_for(lock, options_.idle_limit, [&] { return !queue_.empty() || joining_; });
    --idle_;
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job owned goes here, off the lock
      lock.lock();
      continue;
    }
    // Nothing to do: after the idle limit, or once the pool is being
    // joined, the thread ends. It leaves itself to the next caller to join.
    retired_.push_back(std::move(*self));
    threads_.erase(self);
    drained_.notify_all();
    return;
  }
}

void ElasticPool::JoinRetired(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  auto retired = std::move(retired_);
  retired_.clear();
  lock.unlock();
  // These threads have left their loop; joining waits only for their last
  // few instructions.
  for (auto& t : retired) t.join();
  lock.lock();
}

void ElasticPool::Join() {
  std::unique_lock lock(mu_);
  joining_ = true;
  cv_.notify_all();
  // Work may give more work, and work given meanwhile starts a thread that
  // ends once the queue is empty.
  drained_.wait(lock, [&] { return queue_.empty() && threads_.empty(); });
  JoinRetired(lock);
  joining_ = false;
}

std::size_t ElasticPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace pulsevane::comm
