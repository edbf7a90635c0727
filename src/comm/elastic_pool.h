#pragma once
// A pool of threads for blocking work that holds no thread while it has
// nothing to do: a thread starts when work finds every thread busy (up to a
// limit) and ends after it has waited a while for work in vain.

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pulsevane::comm {

struct ElasticPoolOptions {
  // At most this many threads run work at once; more work waits in order.
  std::size_t max_threads = 4;
  // A thread that found no work for this long ends.
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(30);
  // The name each thread carries (at most 15 characters show).
  const char* thread_name = "pv-pool";
};

class ElasticPool : public boost::asio::execution_context {
 public:
  // An Asio executor: work given to it is run on one of the pool's threads,
  // never inside the call that gives it.
  class Executor {
   public:
    explicit Executor(ElasticPool* pool) noexcept : pool_(pool) {}
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    Executor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&& f) const {
      pool_->Post(std::move_only_function<void()>(std::forward<F>(f)));
    }
    bool operator==(const Executor& o) const noexcept { return pool_ == o.pool_; }
    bool operator!=(const Executor& o) const noexcept { return pool_ != o.pool_; }

   private:
    ElasticPool* pool_;
  };

  explicit ElasticPool(ElasticPoolOptions options = {});
  // Joins (see Join).
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  Executor GetExecutor() noexcept { return Executor(this); }

  // Any thread, never waits: queues f and, if every thread is busy and the
  // limit allows, starts one more. Work given after Join has begun is run
  // all the same, by the threads Join waits for.
  void Post(std::move_only_function<void()> f);

  // Waits until all work given so far (and work that work gives) has run,
  // then ends every thread. Not from one of the pool's own threads.
  void Join();

  // Threads alive now (for tests and figures).
  std::size_t Threads();

 private:
  void Loop(std::list<std::thread>::iterator self);
  void JoinRetired(std::unique_lock<std::mutex>& lock);

  const ElasticPoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Rung when a thread has nothing left to do, for Join.
  std::condition_variable drained_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<std::thread> threads_;
  // Threads that ended on their own, to be joined by the next caller.
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool joining_ = false;
};

}  // namespace pulsevane::comm
