#pragma once
// The lane that report builds (GET /csv, GET /pdf) go through, apart from
// the rest of the server's database work. A build reads a whole period and
// lays out a file of it: seconds of work and tens of megabytes each. So at
// most `builds` run at once, up to `waiting` more wait their turn in the
// order they came, and any further request is refused at once, to be asked
// again later. A waiter whose context ends (its client left, the run
// stopped) leaves the queue at once and never builds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "comm/context.h"

namespace pulsevane::api::routes {

// How the router runs its report builds.
struct ReportLaneOptions {
  // Where builds run. A pool of their own keeps them off the threads that
  // serve every other request's statements; its owner joins it after the
  // server has stopped and before the router and the database go. None:
  // the router's blocking executor.
  boost::asio::any_io_executor executor;
  // Two builds at once hold what two reports need, and leave the machine's
  // other cores to the rest of the program.
  std::size_t builds = 2;
  // Four waiting are two more rounds of the running builds: a few seconds
  // of waiting for the last of them, within a browser's patience, while a
  // waiter holds no more than its connection.
  std::size_t waiting = 4;
  // What a refused request is told to wait before it asks again.
  std::chrono::seconds retry_after{5};
  // Called on the building thread as each build begins (true) and once it
  // has ended (false). A seam for tests; none in the program.
  std::function<void(bool)> observe;
};

class ReportLane {
 public:
  enum class Refusal {
    kFull,  // `waiting` requests wait already
    kLeft,  // the context ended before the build's turn came
  };

  // The right to build, held while the build runs; its end passes the
  // turn to the first waiter.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept = default;
    Pass& operator=(Pass&& o) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { Release(); }
    // Gives the turn up early.
    void Release();

   private:
    friend class ReportLane;
    struct State;
    explicit Pass(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  ReportLane(std::size_t builds, std::size_t waiting);

  // A pass at once when a build may start and nobody waits; otherwise the
  // request waits its turn (refused when the queue is full) until a build
  // ends or ctx ends (refused kLeft, out of the queue at once). The calling
  // coroutine's executor must run one handler at a time (a connection's
  // strand), and ctx must live until Enter returns.
  boost::asio::awaitable<std::expected<Pass, Refusal>> Enter(const comm::Context& ctx);

  // Builds running and requests waiting now (for tests and benchmarks).
  std::size_t Building() const;
  std::size_t Waiting() const;
  // Whether no build runs and none waits.
  bool Idle() const;

 private:
  std::shared_ptr<Pass::State> state_;
};

}  // namespace pulsevane::api::routes
