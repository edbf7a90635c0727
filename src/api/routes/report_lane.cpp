#include "api/routes/report_lane.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "comm/doorbell.h"

namespace asio = boost::asio;

namespace pulsevane::api::routes {

struct ReportLane::Pass::State {
  // One request waiting its turn; rung when its turn comes or its context
  // ends.
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : bell(std::move(ex)) {}
    comm::Doorbell bell;
    bool admitted = false;  // under mu: the turn is this waiter's
  };

  State(std::size_t b, std::size_t w) : builds(b), waiting(w) {}
  const std::size_t builds;
  const std::size_t waiting;
  mutable std::mutex mu;
  std::size_t building = 0;  // passes held, admitted waiters included
  std::deque<std::shared_ptr<Waiter>> queue;
};

ReportLane::Pass& ReportLane::Pass::operator=(Pass&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void ReportLane::Pass::Release() {
  const auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::shared_ptr<State::Waiter> next;
  {
    std::lock_guard lock(state->mu);
    if (state->queue.empty()) {
      --state->building;
    } else {
      // The turn passes on directly: no request that arrives meanwhile can
      // slip in ahead of one that waited.
      next = std::move(state->queue.front());
      state->queue.pop_front();
      next->admitted = true;
    }
  }
  if (next) next->bell.Ring();
}

ReportLane::ReportLane(std::size_t builds, std::size_t waiting)
    : state_(std::make_shared<Pass::State>(std::max<std::size_t>(builds, 1), waiting)) {}

asio::awaitable<std::expected<ReportLane::Pass, ReportLane::Refusal>> ReportLane::Enter(const comm::Context& ctx) {
  if (ctx.Done()) co_return std::unexpected(Refusal::kLeft);
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Pass::State::Waiter> waiter;
  {
    std::lock_guard lock(state_->mu);
    if (state_->building < state_->builds && state_->queue.empty()) {
      ++state_->building;
      co_return Pass(state_);
    }
    if (state_->queue.size() >= state_->waiting) co_return std::unexpected(Refusal::kFull);
    waiter = std::make_shared<Pass::State::Waiter>(ex);
    state_->queue.push_back(waiter);
  }
  const comm::Registration ended = ctx.OnDone([waiter] { waiter->bell.Ring(); });
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (waiter->admitted) break;
      if (ctx.Done()) {
        std::erase(state_->queue, waiter);
        co_return std::unexpected(Refusal::kLeft);
      }
    }
    co_await waiter->bell.Wait();
  }
  Pass pass(state_);
  // A turn that came as the context ended goes on to the next waiter.
  if (ctx.Done()) co_return std::unexpected(Refusal::kLeft);
  co_return pass;
}

std::size_t ReportLane::Building() const {
  std::lock_guard lock(state_->mu);
  return state_->building;
}

std::size_t ReportLane::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

bool ReportLane::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->building == 0 && state_->queue.empty();
}

}  // namespace pulsevane::api::routes
