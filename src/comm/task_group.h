#pragma once
// Structured concurrency: a TaskGroup owns the coroutines its owner spawns.
//
// The owner spawns each task through its group and, before it goes away,
// ends the tasks (usually by cancelling their contexts) and waits for the
// group with Join (from a coroutine) or WaitFor (from a thread). A task that
// ends by an exception is logged with the group's name; nothing is dropped.
// Destroying a group that still counts tasks is a programming error: it
// aborts with the group's name, in every build.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pulsevane::comm {

class Doorbell;

class TaskGroup {
 public:
  explicit TaskGroup(std::string name);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `ex`; the group counts it until it has finished.
  // Any thread.
  template <class Executor>
  void Spawn(const Executor& ex, boost::asio::awaitable<void> task) {
    Started();
    boost::asio::co_spawn(ex, std::move(task),
                          [state = state_](std::exception_ptr e) { Finished(state, std::move(e)); });
  }

  // Completes once no task is counted. The calling coroutine's executor must
  // run one handler at a time (a strand; checked).
  boost::asio::awaitable<void> Join();

  // Thread form: waits up to d; true when no task is counted.
  bool WaitFor(std::chrono::nanoseconds d);

  // Tasks still running.
  std::size_t Size() const;
  // Tasks that ended by an exception so far.
  std::size_t Failures() const;

 private:
  struct State {
    std::string name;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    std::size_t failures = 0;
    std::vector<std::shared_ptr<Doorbell>> joiners;
  };
  void Started();
  static void Finished(const std::shared_ptr<State>& state, std::exception_ptr e);

  std::shared_ptr<State> state_;
};

}  // namespace pulsevane::comm
