/*
 * Each context is a shared ContextState guarded by its own mutex. End marks the state done, wakes
 * waiters, runs the OnDone callbacks on the ending thread and then leaves the parent's callback
 * list. A child follows its parent through a parent callback that ends the child with the parent's
 * error. Deadlines go to one detached thread that ends each context when its time comes.
 * Registration::Reset shares running_id with End, so unregistering waits for a callback already
 * taken.
 */
#include "comm/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "utils/thread_name.h"

namespace pulsevane::comm {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Points at the ErrorId given to End, or at the parent's one when the parent ended the child.
  const utils::ErrorId* err = nullptr;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback now running, and on which thread, so that unregistering
  // from another thread can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  Registration parent_reg;
  // Set only on the background state; OnDone and NewChild then register nothing.
  bool never_done = false;

  // Ends the context; the first caller wins. Callbacks run on this thread,
  // outside the lock, in registration order.
  void End(const utils::ErrorId& why) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = &why;
    cv.notify_all();
    // Each callback is erased before it runs, so a Reset that finds it gone waits on running_id.
    // The lock is dropped so fn may use this context without deadlock.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      auto fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      // Wakes any Reset waiting for the callback that just finished.
      cv.notify_all();
    }
    // Taken under the lock but reset outside it. Reset returns at once when this same thread is
    // inside the parent's callback.
    Registration parent = std::move(parent_reg);
    lock.unlock();
    // Leaves the parent's callback list; we may be inside that callback.
    parent.Reset();
  }
};

namespace {

// One thread for every deadline in the process, started on first use.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    // Never destroyed, so the detached thread never sees a freed object.
    static auto* t = new DeadlineThread();  // lives until the process ends
    return *t;
  }

  void Add(std::chrono::steady_clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    items_.push({when, std::move(s)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // A new item may be earlier than the one Run is waiting for, so Run re-reads the top.
    cv_.notify_one();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point when;
    std::weak_ptr<ContextState> state;
    // With std::greater<> this makes the queue a min-heap, so top() is the earliest deadline.
    bool operator>(const Item& o) const { return when > o.when; }
  };

  [[noreturn]] void Run() {
    utils::NameThisThread("pv-deadline");
    std::unique_lock lock(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = items_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // A context freed before its deadline is skipped. One already ended returns from End at
      // once.
      auto state = items_.top().state.lock();
      items_.pop();
      // Unlocked because End's callbacks may call WithTimeout, and so Add.
      lock.unlock();
      if (state) state->End(kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> items_;
  bool started_ = false;
};

std::shared_ptr<ContextState> NewChild(const Context& parent, const std::shared_ptr<ContextState>& parent_state) {
  auto child = std::make_shared<ContextState>();
  if (parent_state->never_done) return child;
  std::weak_ptr<ContextState> weak = child;
  // Holds the child weakly so the parent never keeps it alive. parent_state->err is set before any
  // callback runs.
  Registration reg = parent.OnDone([weak, parent_state] {
    if (auto c = weak.lock()) c->End(*parent_state->err);
  });
  std::lock_guard lock(child->mu);
  // If the child has already ended, End has passed the point where it resets parent_reg. The
  // registration is then dropped here instead.
  if (!child->done) child->parent_reg = std::move(reg);
  return child;
}

}  // namespace
}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (!state_) return;
  auto state = std::move(state_);
  std::unique_lock lock(state->mu);
  // No erase means End has already taken the callback.
  if (state->callbacks.erase(id_) == 0) {
    // Already taken by End: wait until it has finished running, unless
    // this very thread is running it.
    state->cv.wait(lock, [&] {
      // Without the thread test, a callback that destroys its own Registration would wait forever.
      return state->running_id != id_ || state->running_thread == std::this_thread::get_id();
    });
  }
  id_ = 0;
}

Context::Context() {
  static const auto kBackground = [] {
    auto s = std::make_shared<detail::ContextState>();
    s->never_done = true;
    return s;
  }();
  state_ = kBackground;
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<utils::Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return utils::Error(*state_->err);
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_done) return {};
  std::unique_lock lock(state_->mu);
  // Already ended: fn runs now, outside the lock, and nothing stays registered.
  if (state_->done) {
    lock.unlock();
    fn();
    return {};
  }
  // Ids only grow, so the map's order is registration order.
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void CancelFunc::operator()() const {
  if (state_) state_->End(kErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = detail::NewChild(parent, parent.state_);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  auto child = detail::NewChild(parent, parent.state_);
  // For example, a timeout of 0 ns gives a context that is already done with kErrDeadlineExceeded,
  // and no deadline item is added.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    child->End(kErrDeadlineExceeded);
  } else {
    detail::DeadlineThread::Get().Add(std::chrono::steady_clock::now() + timeout, child);
  }
  return {Context(child), CancelFunc(child)};
}

}  // namespace pulsevane::comm
