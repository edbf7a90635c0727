#include "comm/task_group.h"

#include <boost/asio/this_coro.hpp>
#include <string>

#include "comm/check.h"
#include "comm/doorbell.h"
#include "utils/logger.h"

namespace asio = boost::asio;

namespace pulsevane::comm {

namespace {
const utils::Logger& Log() {
  static const utils::Logger kLogger = utils::GetLogger();
  return kLogger;
}

}  // namespace

TaskGroup::TaskGroup(std::string name) : state_(std::make_shared<State>()) { state_->name = std::move(name); }

TaskGroup::~TaskGroup() {
  // In every build: the tasks would go on touching what the owner is about
  // to destroy, and nothing later could tell where that came from.
  const std::size_t running = Size();
  if (running == 0) return;
  const std::string what = "task group \"" + state_->name + "\" destroyed while " + std::to_string(running) +
                           " of its tasks run (its owner must end them and Join first)";
  CheckFailed(what.c_str(), __FILE__, __LINE__);
}

void TaskGroup::Started() {
  std::lock_guard lock(state_->mu);
  ++state_->running;
}

void TaskGroup::Finished(const std::shared_ptr<State>& state, std::exception_ptr e) {
  if (e) Log().Error("Task ended by an exception.", {{"task", state->name}, {"error", utils::DescribeException(e)}});
  std::vector<std::shared_ptr<Doorbell>> wake;
  {
    std::lock_guard lock(state->mu);
    if (e) ++state->failures;
    if (--state->running == 0) wake = state->joiners;
  }
  state->cv.notify_all();
  for (const auto& bell : wake) bell->Ring();
}

asio::awaitable<void> TaskGroup::Join() {
  const auto ex = co_await asio::this_coro::executor;
  // Also when nothing runs: a joiner off a strand is wrong on every call,
  // not only on those that happen to wait.
  PV_CHECK(InSequenceOf(ex), "TaskGroup::Join awaited on an executor that runs several handlers at once");
  auto bell = std::make_shared<Doorbell>(ex);
  {
    std::lock_guard lock(state_->mu);
    if (state_->running == 0) co_return;
    state_->joiners.push_back(bell);
  }
  struct Leave {
    State& s;
    const std::shared_ptr<Doorbell>& b;
    ~Leave() {
      std::lock_guard lock(s.mu);
      std::erase(s.joiners, b);
    }
  } leave{*state_, bell};
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->running == 0) break;
    }
    co_await bell->Wait();
  }
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->running == 0; });
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t TaskGroup::Failures() const {
  std::lock_guard lock(state_->mu);
  return state_->failures;
}

}  // namespace pulsevane::comm
