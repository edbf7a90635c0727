#pragma once
// The run's context: one cancellation source that every long-lived activity
// observes. A context ends when it is cancelled, when its deadline passes or
// when its parent ends, whichever comes first; its Err() then says why.
// Contexts are cheap handles to shared state and safe to use from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "utils/error.h"

namespace pulsevane::comm {

inline constexpr utils::ErrorId kErrCanceled{"context canceled"};
inline constexpr utils::ErrorId kErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
}

// Keeps a callback registered with OnDone. Destroying it unregisters the
// callback; if the callback is running on another thread at that moment, the
// destructor waits for it to finish, so the callback never outlives what it
// captured.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::ContextState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends (the background context).
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once done; none before.
  std::optional<utils::Error> Err() const;

  // Runs fn once when the context ends: at once on this thread if it already
  // has, otherwise on the thread that ends it. Keep the Registration as long
  // as fn may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks the calling thread until the context ends, or for at most d;
  // returns whether it ended.
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithTimeout(const Context&, std::chrono::nanoseconds);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Ends its context with kErrCanceled. Calling it again does nothing. It may be
// copied and called from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace pulsevane::comm
