#pragma once
// The publish/subscribe hub: one publisher hands each new value to any number
// of subscribers without ever waiting for them. Every subscription is a
// capacity-1 queue; when it is full the value already waiting stays and the
// newer one is not delivered to that subscriber (a subscriber that must see
// every value of a burst asks for a larger queue). The last value published
// is remembered so a late subscriber can ask to receive it at once, unless
// the broadcaster is told not to (values that hold something up until they
// are dropped).

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeinfo>

#include "comm/queue.h"
#include "utils/logger.h"

namespace pulsevane::comm {

namespace detail {
const utils::Logger& BroadcasterLogger();

template <class T>
std::string TypeName() {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : typeid(T).name();
  std::free(name);
  return out;
}
}  // namespace detail

template <class T>
class Broadcaster {
 public:
  using Subscription = std::shared_ptr<Queue<T>>;

  Broadcaster() = default;
  // remember_last false: no value is kept once it has been handed out.
  explicit Broadcaster(bool remember_last) : remember_last_(remember_last) {}

  // A new queue of `capacity` (1 unless asked); with send_last, the last
  // published value (if any) is already in it.
  Subscription Subscribe(bool send_last, std::size_t capacity = 1) {
    auto q = std::make_shared<Queue<T>>(capacity);
    std::lock_guard lock(mu_);
    subscribers_.insert(q);
    if (send_last && last_) q->TrySend(*last_);
    return q;
  }

  // Removes the queue; a value already in it stays readable.
  void Unsubscribe(const Subscription& q) {
    std::lock_guard lock(mu_);
    subscribers_.erase(q);
  }

  // The last published value, when one is kept.
  std::optional<T> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  std::size_t SubscriberCount() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

  void NotifyAll(const T& v) {
    std::lock_guard lock(mu_);
    const auto& log = detail::BroadcasterLogger();
    if (log.Enabled(utils::Level::kDebug)) {
      log.Debug("Broadcast subscribers", [&] {
        return utils::Attrs{{"type", detail::TypeName<T>()}, {"count", subscribers_.size()}};
      });
    }
    for (const auto& q : subscribers_) {
      if (!q->TrySend(v)) log.Debug("Can't broadcast to channel as it is blocked.");
    }
    if (remember_last_) last_ = v;
  }

 private:
  std::mutex mu_;
  std::set<Subscription> subscribers_;
  std::optional<T> last_;
  bool remember_last_ = true;
};

template <class T>
std::shared_ptr<Broadcaster<T>> NewBroadcaster() {
  return std::make_shared<Broadcaster<T>>();
}

}  // namespace pulsevane::comm
