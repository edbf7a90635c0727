#pragma once
// A system watcher that occupies a thread of its own until it is stopped
// (the network-change and the power watchers): the thread starts with the
// object and is stopped and joined by its destructor, so it never outlives
// its owner; the watcher's result code arrives through a queue that rings
// the owner's doorbell.
//
// Watched<T> is what the monitors use: the thread, the queue the watcher
// offers its notices to, and the one doorbell that the notices, the
// watcher's end and the end of the run ring.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "comm/context.h"
#include "comm/doorbell.h"
#include "comm/queue.h"
#include "utils/logger.h"

namespace pulsevane::comm {

class WatcherThread {
 public:
  // How long the destructor waits for the watcher to return after its stop.
  static constexpr std::chrono::seconds kJoinLimit{10};

  // Runs watch() on a new thread; `stop` must make it return soon, from any
  // thread, also when called before watch() began.
  WatcherThread(std::function<int()> watch, std::function<void()> stop, std::shared_ptr<Doorbell> bell,
                std::chrono::nanoseconds join_limit = kJoinLimit);
  // Stops the watcher and joins its thread. A watcher that has not returned
  // within the join limit is a fault that must not go unseen, and no thread
  // may outlive its owner: it is logged and the process aborts.
  ~WatcherThread();
  WatcherThread(const WatcherThread&) = delete;
  WatcherThread& operator=(const WatcherThread&) = delete;

  // The watcher's result code once it has ended.
  std::optional<int> TryResult() { return result_->TryReceive(); }

  // Stops the watcher and waits for its result code, at most `limit` (none
  // when it did not come in that time). Runs on the executor of `bell`'s
  // waiter.
  boost::asio::awaitable<std::optional<int>> Stop(std::chrono::nanoseconds limit);

 private:
  // Set by the thread as its last act.
  struct Exit {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::function<void()> stop_;
  std::shared_ptr<Doorbell> bell_;
  std::shared_ptr<Queue<int>> result_ = std::make_shared<Queue<int>>(1);
  std::shared_ptr<Exit> exit_ = std::make_shared<Exit>();
  std::chrono::nanoseconds join_limit_;
  std::thread thread_;
};

// The texts a Watched logs, exactly as they appear in the log.
struct WatcherTexts {
  // The watcher did not report its end within the stop limit.
  std::string_view not_stopped;
  // It ended with a code other than 0 (logged with "error": the code).
  std::string_view failed;
};

// A platform watcher run for a coroutine: the watcher runs on a
// WatcherThread, offers each notice to a queue of `capacity` (it never
// waits: a full queue drops the notice), and the owner takes what comes with
// Next. Made, used and destroyed on one coroutine's executor, which must run
// one handler at a time.
template <class T>
class Watched {
 public:
  using Offer = std::function<void(T)>;
  // Blocks until stopped, offering notices; its result is the watcher's code.
  using Watch = std::function<int(const Offer& offer)>;

  enum class Woken {
    kDone,      // ctx has ended
    kEnded,     // the watcher ended on its own (told once; a code other than 0 is logged)
    kNotice,    // a notice is here
    kDeadline,  // the deadline passed
  };
  struct Wake {
    Woken kind;
    std::optional<T> notice;  // kNotice only
  };

  Watched(const Context& ctx, boost::asio::any_io_executor ex, std::size_t capacity, Watch watch,
          std::function<void()> stop, WatcherTexts texts)
      : ctx_(ctx),
        bell_(std::make_shared<Doorbell>(std::move(ex))),
        notices_(MakeQueue(capacity, bell_)),
        texts_(texts),
        thread_([watch = std::move(watch), notices = notices_] {
                  return watch([&notices](T n) { notices->TrySend(std::move(n)); });
                },
                std::move(stop), bell_),
        ring_on_end_(ctx_.OnDone([bell = bell_] { bell->Ring(); })) {}

  // Waits for the first of, in this order: the end of ctx, the watcher's own
  // end, a notice, and `deadline`. Notices the watcher queued before it ended
  // are still there for TryReceive.
  // A `due` flag that the owner's own handlers set (calling Ring after) counts
  // as the deadline too: Next returns kDeadline while it is set.
  boost::asio::awaitable<Wake> Next(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      const bool* due = nullptr) {
    for (;;) {
      if (ctx_.Done()) co_return Wake{Woken::kDone, std::nullopt};
      if (!ended_) {
        if (auto code = thread_.TryResult()) {
          ended_ = true;
          if (*code != 0) LogFailed(*code);
          co_return Wake{Woken::kEnded, std::nullopt};
        }
      }
      if (auto n = notices_->TryReceive()) co_return Wake{Woken::kNotice, std::move(n)};
      if (due != nullptr && *due) co_return Wake{Woken::kDeadline, std::nullopt};
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        co_await bell_->Wait();
      } else if (!co_await bell_->WaitUntil(deadline)) {
        co_return Wake{Woken::kDeadline, std::nullopt};
      }
    }
  }

  // Wakes a waiting Next (any thread), for instance after setting its `due`.
  std::function<void()> Ringer() const {
    return [bell = bell_] { bell->Ring(); };
  }

  // A queued notice, without waiting.
  std::optional<T> TryReceive() { return notices_->TryReceive(); }
  // Whether Next has told of the watcher's own end.
  bool Ended() const { return ended_; }

  // Unless the watcher has ended: stops it and waits for its end, at most
  // `limit`, and logs what the end was.
  boost::asio::awaitable<void> Finish(std::chrono::nanoseconds limit) {
    if (ended_) co_return;
    const std::optional<int> code = co_await thread_.Stop(limit);
    ended_ = true;
    if (!code) {
      Log().Error(texts_.not_stopped);
    } else if (*code != 0) {
      LogFailed(*code);
    }
  }

 private:
  static const utils::Logger& Log() {
    static const utils::Logger kLogger = utils::GetLogger();
    return kLogger;
  }
  static std::shared_ptr<Queue<T>> MakeQueue(std::size_t capacity, const std::shared_ptr<Doorbell>& bell) {
    auto q = std::make_shared<Queue<T>>(capacity);
    q->SetDoorbell(bell);
    return q;
  }
  void LogFailed(int code) const { Log().Error(texts_.failed, {{"error", static_cast<std::int64_t>(code)}}); }

  Context ctx_;
  std::shared_ptr<Doorbell> bell_;
  std::shared_ptr<Queue<T>> notices_;
  WatcherTexts texts_;
  bool ended_ = false;
  // Last but one: the thread goes (stopped and joined) before the queue and
  // the bell it uses, and after the registration that rings the bell.
  WatcherThread thread_;
  Registration ring_on_end_;
};

}  // namespace pulsevane::comm
